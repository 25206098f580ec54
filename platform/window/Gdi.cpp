#include "platform/window/Gdi.h"

#include "platform/window/Afx.h"
#include "platform/window/Resources.h"

namespace afx {

namespace {

std::uint32_t Swap(COLORREF c) {  // COLORREF is 0x00BBGGRR, pictures hold 0x00RRGGBB
  return (static_cast<std::uint32_t>(GetRValue(c)) << 16) | (static_cast<std::uint32_t>(GetGValue(c)) << 8) |
         GetBValue(c);
}

}  // namespace

const Image* ImageFromIcon(HICON icon) { return reinterpret_cast<const Image*>(icon); }
HICON IconFromImage(const Image* image) { return reinterpret_cast<HICON>(const_cast<Image*>(image)); }

BOOL CBitmap::LoadBitmap(int resourceId) {
  const Image* source = platform::LoadImageResource(platform::ResourceKind::Bitmap, resourceId);
  if (!source) return FALSE;
  m_image = std::make_unique<Image>(*source);
  return TRUE;
}

BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (width <= 0 || height <= 0 || planes != 1 || bits != nullptr) return FALSE;
  m_image = std::make_unique<Image>(width, height, 0x000000);
  m_image->monochrome = (bitsPerPixel == 1);
  return TRUE;
}

int CBitmap::GetBitmap(BITMAP* info) const {
  if (!m_image || !info) return 0;
  info->bmWidth = m_image->width;
  info->bmHeight = m_image->height;
  info->bmBitsPixel = m_image->monochrome ? 1 : 24;
  info->bmPlanes = 1;
  info->bmWidthBytes = m_image->monochrome ? ((m_image->width + 15) / 16) * 2 : ((m_image->width * 3 + 3) / 4) * 4;
  return static_cast<int>(sizeof(BITMAP));
}

BOOL CBitmap::DeleteObject() {
  const bool had = m_image != nullptr;
  m_image.reset();
  return had ? TRUE : FALSE;
}

BOOL CDC::CreateCompatibleDC(CDC* /*reference*/) {
  m_own = DeviceContext{};
  m_pContext = &m_own;
  return TRUE;
}

BOOL CDC::DeleteDC() {
  m_pContext = nullptr;
  m_pSelected = nullptr;
  return TRUE;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  CBitmap* previous = m_pSelected;
  m_pSelected = bitmap;
  if (m_pContext) m_pContext->target = bitmap ? bitmap->Picture() : nullptr;
  return previous;
}

COLORREF CDC::SetTextColor(COLORREF color) {
  if (!m_pContext) return 0;
  const COLORREF old = m_pContext->textColor;
  m_pContext->textColor = color;
  return old;
}

COLORREF CDC::SetBkColor(COLORREF color) {
  if (!m_pContext) return 0;
  const COLORREF old = m_pContext->bkColor;
  m_pContext->bkColor = color;
  return old;
}

COLORREF CDC::GetTextColor() const { return m_pContext ? m_pContext->textColor : 0; }
COLORREF CDC::GetBkColor() const { return m_pContext ? m_pContext->bkColor : 0xFFFFFF; }

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, DWORD rop) {
  if (!m_pContext || !m_pContext->target || !source || !source->m_pContext || !source->m_pContext->target) {
    return FALSE;
  }
  Image& dst = *m_pContext->target;
  const Image& src = *source->m_pContext->target;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const int sx = xSrc + col, sy = ySrc + row, dx = x + col, dy = y + row;
      if (!src.Contains(sx, sy) || !dst.Contains(dx, dy)) continue;
      std::uint32_t s = src.At(sx, sy);
      // Colour to monochrome: the source context's background colour becomes
      // white (1), every other colour black (0).
      if (dst.monochrome && !src.monochrome) {
        s = (s == Swap(source->m_pContext->bkColor)) ? 0xFFFFFF : 0x000000;
      }
      // Monochrome to colour: 0 bits take the destination's text colour,
      // 1 bits its background colour.
      if (src.monochrome && !dst.monochrome) {
        s = (s != 0) ? Swap(m_pContext->bkColor) : Swap(m_pContext->textColor);
      }
      std::uint32_t& d = dst.At(dx, dy);
      switch (rop) {
        case SRCCOPY: d = s; break;
        case SRCAND: d &= s; break;
        case SRCPAINT: d |= s; break;
        default: return FALSE;
      }
    }
  }
  return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  const Image* image = ImageFromIcon(icon);
  if (!m_pContext || !image) return FALSE;
  if (m_pContext->iconDraws) m_pContext->iconDraws->push_back({x, y, icon});
  if (!m_pContext->target) return TRUE;
  Image& dst = *m_pContext->target;
  for (int row = 0; row < image->height; ++row) {
    for (int col = 0; col < image->width; ++col) {
      if (image->Opaque(col, row) && dst.Contains(x + col, y + row)) dst.At(x + col, y + row) = image->At(col, row);
    }
  }
  return TRUE;
}

CPaintDC::CPaintDC(CWnd* window) : m_pWindow(window) {
  m_pContext = window->GetWindowSystem().BeginPaint(window->GetSafeHwnd());
}

CPaintDC::~CPaintDC() { m_pWindow->GetWindowSystem().EndPaint(m_pWindow->GetSafeHwnd(), m_pContext); }

}  // namespace afx
