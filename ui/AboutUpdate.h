#pragma once
// The About box: the maker's logo and a lens photograph drawn without their
// white background, the tool's name and version, the company line and the
// maker's web link.
#include "platform/window/Afx.h"

class AboutUpdate : public afx::CDialog {
  DECLARE_DYNAMIC(AboutUpdate)

 public:
  explicit AboutUpdate(afx::WindowSystem& windowSystem, afx::CWnd* parent = nullptr);
  ~AboutUpdate() override;

  afx::BOOL OnInitDialog() override;

  void OnLinkClicked();
  afx::HBRUSH OnCtlColor(afx::CDC* pDC, afx::CWnd* pWnd, afx::UINT nCtlColor);
  void OnPaint();
  void OnOkClicked();
  afx::BOOL OnSetCursor(afx::CWnd* pWnd, afx::UINT nHitTest, afx::UINT message);

  afx::HCURSOR m_hLinkCursor = nullptr;

 protected:
  void DoDataExchange(void* pDX) override;

  DECLARE_MESSAGE_MAP()
};

// Draws bitmap `bitmapId` into `rect` of `pDC`, leaving the destination's own
// pixels wherever the bitmap has exactly the key colour.
void DrawTransparentBitmap(afx::CDC* pDC, int bitmapId, const afx::CRect& rect, afx::COLORREF key);
// The same for a bitmap in hand.
void DrawTransparentBitmap(afx::CDC* pDC, afx::CBitmap& bitmap, const afx::CRect& rect, afx::COLORREF key);
