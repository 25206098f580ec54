// The window layer itself: dialog units, message maps, device contexts,
// strings, resource decoding and the headless layer's clock and scripts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/CString.h"
#include "platform/window/Afx.h"
#include "platform/window/Resources.h"
#include "res/resource.h"
#include "support/HeadlessFixture.h"

using namespace afx;

namespace {

TEST(DialogUnits, ConvertLikeWindowsDoes) {
  EXPECT_EQ(BaseUnitsFromFontMetrics(312, 13).cx, 6);  // (312/26 + 1) / 2
  EXPECT_EQ(BaseUnitsFromFontMetrics(286, 16).cx, 6);  // (11 + 1) / 2
  EXPECT_EQ(BaseUnitsFromFontMetrics(338, 16).cx, 7);  // (13 + 1) / 2
  const RECT main = MapDialogRect({6, 13}, 0, 0, 268, 217);
  EXPECT_EQ(main.right, 402);
  EXPECT_EQ(main.bottom, 353);  // 352.625 rounds up
  const RECT caption = MapDialogRect({6, 13}, 22, 200, 139, 9);
  EXPECT_EQ(caption.left, 33);
  EXPECT_EQ(caption.right - caption.left, 209);  // 208.5 rounds away from zero
  EXPECT_EQ(MulDiv(-7, 1, 2), -4);
  EXPECT_EQ(MulDiv(5, 1, 0), -1);
}

// A dialog whose map binds the same command twice and a timer once, to see
// the declared order win and the base map serve what is left.
class MapProbe : public CDialog {
 public:
  explicit MapProbe(WindowSystem& windowSystem) : CDialog(windowSystem, IDD_ABOUT) {}
  std::vector<std::string> calls;
  void First() { calls.push_back("first"); }
  void Second() { calls.push_back("second"); }
  void OnTimer(UINT_PTR id) { calls.push_back("timer " + std::to_string(id)); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MapProbe, CDialog)
  ON_BN_CLICKED(IDC_ABOUT_OK, &MapProbe::First)
  ON_BN_CLICKED(IDC_ABOUT_OK, &MapProbe::Second)
  ON_STN_CLICKED(IDC_ABOUT_LINK, &MapProbe::Second)
  ON_WM_TIMER()
END_MESSAGE_MAP()

class WindowLayer : public testsupport::HeadlessTest {};

TEST_F(WindowLayer, MessageMapDispatchesInDeclaredOrderThenToTheBase) {
  MapProbe probe(ws);
  ASSERT_TRUE(probe.Create());
  HWND h = probe.GetSafeHwnd();
  ws.Click(h, IDC_ABOUT_OK);
  ws.Click(h, IDC_ABOUT_LINK);
  probe.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_ABOUT_OK, 1), 0);  // another notification code: unbound
  ws.FireTimer(h, 7);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"first", "second", "timer 7"}));
  ws.PressEscape(h);  // IDCANCEL comes from the base map
  EXPECT_TRUE(probe.IsEnded());
  EXPECT_EQ(probe.Result(), IDCANCEL);
}

TEST_F(WindowLayer, ManualClockFiresTimersInDueOrder) {
  MapProbe probe(ws);
  ASSERT_TRUE(probe.Create());
  probe.SetTimer(1, 50, nullptr);
  probe.SetTimer(3, 100, nullptr);
  probe.SetTimer(2, 20, nullptr);
  ws.AdvanceTime(100);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"timer 2", "timer 2", "timer 1", "timer 2", "timer 2",
                                                   "timer 1", "timer 2", "timer 3"}));
  probe.KillTimer(2);
  probe.calls.clear();
  ws.AdvanceTime(50);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"timer 1"}));
}

TEST_F(WindowLayer, ModalLoopWithoutScriptFailsLoudly) {
  MapProbe probe(ws);
  EXPECT_THROW(probe.DoModal(), std::logic_error);
  ws.OnModal(IDD_ABOUT, [&](HWND h) { ws.Click(h, IDC_ABOUT_OK); });
  MapProbe other(ws);
  ws.OnModal(IDD_ABOUT, [&](HWND h) { ws.CloseBox(h); });
  EXPECT_EQ(other.DoModal(), IDCANCEL);
}

// Two layers in one process: a window's changes, posted from a worker or made
// at once, and the free functions given a layer, reach that layer alone.
TEST(WindowLayers, EachWindowActsThroughItsOwnLayer) {
  HeadlessWindowSystem first, second;
  MapProbe a(first), b(second);
  ASSERT_TRUE(a.Create());
  ASSERT_TRUE(b.Create());
  auto company = [](HeadlessWindowSystem& ws, const CWnd& probe) {
    return ws.GetWindowText(ws.GetDlgItem(probe.GetSafeHwnd(), IDC_COMPANY));
  };
  std::thread worker([&] {
    a.SetDlgItemText(IDC_COMPANY, "first");
    b.SetDlgItemText(IDC_COMPANY, "second");
  });
  worker.join();
  EXPECT_NE(company(first, a), "first");  // posted, not yet applied
  EXPECT_EQ(first.Pump(), 1);
  EXPECT_EQ(second.Pump(), 1);
  EXPECT_EQ(company(first, a), "first");
  EXPECT_EQ(company(second, b), "second");

  b.SetTimer(4, 10, nullptr);
  afx::Sleep(second, 5);
  first.AdvanceTime(10);
  second.AdvanceTime(10);
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(b.calls, std::vector<std::string>{"timer 4"});
  EXPECT_TRUE(first.Sleeps().empty());
  EXPECT_EQ(second.Sleeps(), std::vector<unsigned>{5});
}

TEST(DeviceContext, BitBltConvertsBetweenColourAndMonochromeByTheContextColours) {
  CBitmap colour, mask;
  ASSERT_TRUE(colour.CreateBitmap(3, 1, 1, 24, nullptr));
  ASSERT_TRUE(mask.CreateBitmap(3, 1, 1, 1, nullptr));
  colour.Picture()->At(0, 0) = 0xFFFFFF;
  colour.Picture()->At(1, 0) = 0xFEFEFE;
  colour.Picture()->At(2, 0) = 0x123456;
  CDC image, monochrome;
  image.CreateCompatibleDC(nullptr);
  monochrome.CreateCompatibleDC(nullptr);
  image.SelectObject(&colour);
  monochrome.SelectObject(&mask);

  image.SetBkColor(RGB(255, 255, 255));
  monochrome.BitBlt(0, 0, 3, 1, &image, 0, 0, SRCCOPY);
  EXPECT_EQ(mask.Picture()->rgb, (std::vector<std::uint32_t>{0xFFFFFF, 0, 0}));  // only the key is white

  image.SetBkColor(RGB(0, 0, 0));
  image.SetTextColor(RGB(255, 255, 255));
  image.BitBlt(0, 0, 3, 1, &monochrome, 0, 0, SRCAND);
  EXPECT_EQ(colour.Picture()->rgb, (std::vector<std::uint32_t>{0x000000, 0xFEFEFE, 0x123456}));

  CBitmap screen;
  screen.CreateBitmap(3, 1, 1, 24, nullptr);
  screen.Picture()->rgb = {0xABCDEF, 0xABCDEF, 0xABCDEF};
  CDC dest;
  dest.CreateCompatibleDC(nullptr);
  dest.SelectObject(&screen);  // a fresh context: text black, background white
  dest.BitBlt(0, 0, 3, 1, &monochrome, 0, 0, SRCAND);
  dest.BitBlt(0, 0, 3, 1, &image, 0, 0, SRCPAINT);
  EXPECT_EQ(screen.Picture()->rgb, (std::vector<std::uint32_t>{0xABCDEF, 0xFEFEFE, 0x123456}));
}

TEST(Strings, ReplaceIsOnePassLeftToRightAndFormatWorks) {
  const struct {
    const char* text;
    const char* from;
    const char* expected;
  } cases[] = {{"DDFUFU", "DFU", "DFU"}, {"QD431C DFU", "DFU", "QD431C "}, {"DF U", " ", "DFU"}, {"aaa", "aa", "a"}};
  for (const auto& c : cases) {
    CString s(c.text);
    s.Replace(c.from, "");
    EXPECT_EQ(s.str(), c.expected) << c.text;
  }
  CString upper("qd431c-dfu\xe9");
  upper.MakeUpper();
  EXPECT_EQ(upper.str(), "QD431C-DFU\xe9");
  CString f;
  f.Format("%s %s %X.%02X", "KORVANE", "QD431C DFU", 0x1A, 0x0B);
  EXPECT_EQ(f.str(), "KORVANE QD431C DFU 1A.0B");
}

TEST(Resources, PicturesDecodeWithTheirSizesAndBadFilesAreRefused) {
  const struct {
    platform::ResourceKind kind;
    int id, width, height;
  } cases[] = {{platform::ResourceKind::Icon, IDR_MAINFRAME, 64, 64},
               {platform::ResourceKind::Cursor, IDC_LINK_CURSOR, 32, 32},
               {platform::ResourceKind::Bitmap, IDB_LOGO, 182, 60},
               {platform::ResourceKind::Bitmap, IDB_LENS, 89, 99}};
  for (const auto& c : cases) {
    const Image* image = platform::LoadImageResource(c.kind, c.id);
    ASSERT_NE(image, nullptr) << c.id;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
  }
  const auto* logo = platform::FindResource(platform::ResourceKind::Bitmap, IDB_LOGO);
  Image out;
  for (std::size_t cut : {std::size_t{0}, std::size_t{13}, std::size_t{60}, logo->size - 1}) {
    EXPECT_FALSE(DecodeBmp(logo->data, cut, out)) << cut;
  }
  const auto* icon = platform::FindResource(platform::ResourceKind::Icon, IDR_MAINFRAME);
  EXPECT_FALSE(DecodeIconOrCursor(icon->data, icon->size - 1, out));
  EXPECT_EQ(platform::LoadImageResource(platform::ResourceKind::Bitmap, 999), nullptr);
}

}  // namespace
