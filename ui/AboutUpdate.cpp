#include "ui/AboutUpdate.h"

#include "res/ProductInfo.h"
#include "res/resource.h"
#include "ui/MakerLink.h"
#include "ui/UpdateViaCustomHidDlg.h"

using namespace afx;

IMPLEMENT_DYNAMIC(AboutUpdate)

BEGIN_MESSAGE_MAP(AboutUpdate, CDialog)
  ON_STN_CLICKED(IDC_ABOUT_LINK, &AboutUpdate::OnLinkClicked)
  ON_WM_CTLCOLOR()
  ON_WM_PAINT()
  ON_BN_CLICKED(IDC_ABOUT_OK, &AboutUpdate::OnOkClicked)
  ON_WM_SETCURSOR()
END_MESSAGE_MAP()

AboutUpdate::AboutUpdate(WindowSystem& windowSystem, CWnd* parent) : CDialog(windowSystem, IDD_ABOUT, parent) {}

AboutUpdate::~AboutUpdate() = default;

void AboutUpdate::DoDataExchange(void* pDX) { CDialog::DoDataExchange(pDX); }

BOOL AboutUpdate::OnInitDialog() {
  CDialog::OnInitDialog();

  // The company line grows 40 pixels each way (at 96 DPI, more with larger
  // text), centred where it was.
  CWnd* company = GetDlgItem(IDC_COMPANY);
  CRect rect;
  company->GetWindowRect(&rect);
  ScreenToClient(&rect);
  const int grow = MulDiv(40, static_cast<int>(GetDpiForWindow(GetWindowSystem(), GetSafeHwnd())), 96);
  rect.left -= grow;
  rect.right += grow;
  company->MoveWindow(&rect, TRUE);

  SetDlgItemText(IDC_ABOUT_LINK, VANTREL_WEB_ADDRESS);
  SetDlgItemText(IDC_COMPANY, VANTREL_COMPANY_NAME);
  SetDlgItemText(IDC_ABOUT_OK, "OK");
  SetWindowText("ABOUT");
  SetDlgItemText(IDC_NAME_VERSION, VANTREL_PRODUCT_NAME "  Version:1.00");
  m_hLinkCursor = AfxLoadCursor(IDC_LINK_CURSOR);
  return TRUE;
}

void AboutUpdate::OnPaint() {
  CPaintDC dc(this);
  const struct {
    int id, x, y;
  } pictures[] = {{IDB_LOGO, 10, 10}, {IDB_LENS, 210, 20}};
  // The pictures keep their pixels; their places follow the text's size.
  const int dpi = static_cast<int>(GetDpiForWindow(GetWindowSystem(), GetSafeHwnd()));
  for (const auto& picture : pictures) {
    CBitmap bitmap;
    bitmap.LoadBitmap(picture.id);
    BITMAP info;
    bitmap.GetBitmap(&info);
    const int x = MulDiv(picture.x, dpi, 96), y = MulDiv(picture.y, dpi, 96);
    DrawTransparentBitmap(&dc, picture.id, CRect(x, y, x + info.bmWidth, y + info.bmHeight), RGB(255, 255, 255));
    bitmap.DeleteObject();
  }
}

HBRUSH AboutUpdate::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
  HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
  if (pWnd && pWnd->GetDlgCtrlID() == IDC_ABOUT_LINK) pDC->SetTextColor(RGB(255, 0, 0));
  return brush;
}

BOOL AboutUpdate::OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message) {
  if (ShowLinkCursorOver(GetWindowSystem(), pWnd, m_hLinkCursor)) return TRUE;
  return CDialog::OnSetCursor(pWnd, nHitTest, message);
}

void AboutUpdate::OnLinkClicked() { OpenMakersAddress(GetWindowSystem()); }

void AboutUpdate::OnOkClicked() { EndDialog(0); }

void DrawTransparentBitmap(CDC* pDC, int bitmapId, const CRect& rect, COLORREF key) {
  CBitmap bitmap;
  if (!bitmap.LoadBitmap(bitmapId)) return;
  DrawTransparentBitmap(pDC, bitmap, rect, key);
  bitmap.DeleteObject();
}

void DrawTransparentBitmap(CDC* pDC, CBitmap& bitmap, const CRect& rect, COLORREF key) {
  const int width = rect.Width();
  const int height = rect.Height();

  CDC imageDC;
  imageDC.CreateCompatibleDC(pDC);
  CBitmap* oldImage = imageDC.SelectObject(&bitmap);

  CDC maskDC;
  maskDC.CreateCompatibleDC(pDC);
  CBitmap mask;
  mask.CreateBitmap(width, height, 1, 1, nullptr);
  CBitmap* oldMask = maskDC.SelectObject(&mask);

  // Mask: 1 where the image has the key colour, 0 where it is opaque.
  imageDC.SetBkColor(key);
  maskDC.BitBlt(0, 0, width, height, &imageDC, 0, 0, SRCCOPY);

  // The image's key-coloured pixels turn black.
  imageDC.SetBkColor(RGB(0, 0, 0));
  imageDC.SetTextColor(RGB(255, 255, 255));
  imageDC.BitBlt(0, 0, width, height, &maskDC, 0, 0, SRCAND);

  // Black out the opaque area of the destination, then OR the image into it.
  pDC->BitBlt(rect.left, rect.top, width, height, &maskDC, 0, 0, SRCAND);
  pDC->BitBlt(rect.left, rect.top, width, height, &imageDC, 0, 0, SRCPAINT);

  imageDC.SelectObject(oldImage);
  maskDC.SelectObject(oldMask);
  mask.DeleteObject();
  imageDC.DeleteDC();
  maskDC.DeleteDC();
}

void CUpdateViaCustomHidDlg::OnAbout() {
  if (m_bSending) return;
  AboutUpdate dlg(GetWindowSystem(), nullptr);
  dlg.DoModal();
}
