#pragma once
// Device contexts and bitmaps, computed in memory with the colour rules of
// the Windows graphics device interface, so drawing code (keyed bitmaps, the
// minimised icon) behaves the same on every backend and can be tested.
#include <memory>

#include "platform/window/Backend.h"
#include "platform/window/Image.h"
#include "platform/window/Types.h"

namespace afx {

class CWnd;
using HDC = DeviceContext*;

constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD SRCAND = 0x008800C6;
constexpr DWORD SRCPAINT = 0x00EE0086;

struct BITMAP {
  int bmType = 0;
  int bmWidth = 0;
  int bmHeight = 0;
  int bmWidthBytes = 0;
  WORD bmPlanes = 1;
  WORD bmBitsPixel = 24;
  void* bmBits = nullptr;
};

class CBitmap {
 public:
  CBitmap() = default;
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
  BOOL LoadBitmap(int resourceId);
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
  int GetBitmap(BITMAP* info) const;
  BOOL DeleteObject();
  Image* Picture() { return m_image.get(); }

 private:
  std::unique_ptr<Image> m_image;
};

class CDC {
 public:
  CDC() = default;
  explicit CDC(HDC hdc) : m_pContext(hdc) {}
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  virtual ~CDC() = default;

  HDC GetSafeHdc() const { return m_pContext; }
  BOOL CreateCompatibleDC(CDC* reference);
  BOOL DeleteDC();
  // Selects a bitmap as the drawing target; returns the one it replaces.
  CBitmap* SelectObject(CBitmap* bitmap);

  COLORREF SetTextColor(COLORREF color);
  COLORREF SetBkColor(COLORREF color);
  COLORREF GetTextColor() const;
  COLORREF GetBkColor() const;

  BOOL BitBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, DWORD rop);
  BOOL DrawIcon(int x, int y, HICON icon);

 protected:
  HDC m_pContext = nullptr;

 private:
  DeviceContext m_own;  // for memory contexts
  CBitmap* m_pSelected = nullptr;
};

// Painting a window: BeginPaint in the constructor, EndPaint in the destructor.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;

 private:
  CWnd* m_pWindow;
};

// Icons: what DrawIcon composes; also the handles the window system shows.
const Image* ImageFromIcon(HICON icon);
HICON IconFromImage(const Image* image);

}  // namespace afx
