// The About box on the headless layer, opened from the main window.
#include <gtest/gtest.h>

#include "platform/Resources.h"
#include "res/ProductInfo.h"
#include "support/LensRig.h"
#include "ui/AboutUpdate.h"

using namespace afx;

namespace {

class AboutBoxTest : public testsupport::LensRig {
 protected:
  void SetUp() override { OpenWindow(); }

  // Opens the box with the About button and runs `script` while it is shown.
  void WithAboutBox(const std::function<void(HWND)>& script) {
    bool shown = false;
    ws.OnModal(IDD_ABOUT, [&](HWND box) {
      shown = true;
      script(box);
    });
    ws.Click(hwnd, IDC_ABOUT);
    EXPECT_TRUE(shown);
  }
};

TEST_F(AboutBoxTest, ShowsItsTextsAndWidensTheCompanyLine) {
  WithAboutBox([&](HWND box) {
    EXPECT_EQ(ws.GetWindowText(box), "ABOUT");
    EXPECT_EQ(HeadlessTest::Text(box, IDC_NAME_VERSION), "Vantrel Updater  Version:1.00");
    EXPECT_EQ(HeadlessTest::Text(box, IDC_COMPANY), VANTREL_COMPANY_NAME);
    EXPECT_EQ(HeadlessTest::Text(box, IDC_ABOUT_LINK), VANTREL_WEB_ADDRESS);
    EXPECT_EQ(HeadlessTest::Text(box, IDC_ABOUT_OK), "OK");
    EXPECT_EQ(ws.GetFocus(), ws.GetDlgItem(box, IDC_ABOUT_OK));

    const RECT t = MapDialogRect(HeadlessWindowSystem::kBaseUnits, 50, 81, 123, 11);
    const RECT now = ClientRectOf(box, IDC_COMPANY);
    EXPECT_EQ(now.left, t.left - 40);
    EXPECT_EQ(now.right, t.right + 40);
    EXPECT_EQ(now.top, t.top);
    EXPECT_EQ(now.bottom, t.bottom);

    EXPECT_EQ(ws.TextColorOf(box, IDC_ABOUT_LINK), 0x000000FFu);
    EXPECT_EQ(ws.TextColorOf(box, IDC_COMPANY), 0u);
    EXPECT_EQ(ws.TextColorOf(box, IDC_NAME_VERSION), 0u);
    ws.Click(box, IDC_ABOUT_OK);
  });
}

TEST_F(AboutBoxTest, HandOverTheLinkOnlyAndTheLinkOpensTheAddress) {
  WithAboutBox([&](HWND box) {
    const HCURSOR hand = ws.MouseOver(box, IDC_ABOUT_LINK);
    EXPECT_NE(hand, nullptr);
    for (int id : {IDC_COMPANY, IDC_NAME_VERSION, IDC_ABOUT_OK, 0}) EXPECT_EQ(ws.MouseOver(box, id), nullptr) << id;
    ws.Click(box, IDC_ABOUT_LINK);
    EXPECT_EQ(ws.OpenedAddresses(), std::vector<std::string>{VANTREL_WEB_ADDRESS});
    ws.Click(box, IDC_ABOUT_OK);
  });
}

TEST_F(AboutBoxTest, OkEndsWithZeroAndEscOrCloseBoxWithCancel) {
  const struct {
    void (HeadlessWindowSystem::*end)(HWND);
    int result;
  } ways[] = {{nullptr, 0}, {&HeadlessWindowSystem::PressEscape, IDCANCEL}, {&HeadlessWindowSystem::CloseBox, IDCANCEL}};
  for (const auto& way : ways) {
    AboutUpdate box(ws);
    ws.OnModal(IDD_ABOUT, [&](HWND h) { way.end ? (ws.*way.end)(h) : ws.Click(h, IDC_ABOUT_OK); });
    EXPECT_EQ(box.DoModal(), way.result);
  }
  EXPECT_EQ(AboutUpdate(ws).GetRuntimeClass()->m_lpszClassName, std::string("AboutUpdate"));
  // The main window carries on as before.
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(Enabled(IDC_ABOUT));
}

TEST_F(AboutBoxTest, PicturesAreDrawnWithoutTheirWhiteBackground) {
  WithAboutBox([&](HWND box) {
    const Image& client = ws.Paint(box);
    const struct {
      int id, x, y;
    } pictures[] = {{IDB_LOGO, 10, 10}, {IDB_LENS, 210, 20}};
    for (const auto& p : pictures) {
      const Image* bitmap = platform::LoadImageResource(platform::ResourceKind::Bitmap, p.id);
      ASSERT_NE(bitmap, nullptr);
      int keyed = 0, drawn = 0;
      for (int y = 0; y < bitmap->height; ++y) {
        for (int x = 0; x < bitmap->width; ++x) {
          const std::uint32_t source = bitmap->At(x, y);
          const std::uint32_t shown = client.At(p.x + x, p.y + y);
          if (source == 0xFFFFFF) {
            ++keyed;
            EXPECT_EQ(shown, 0xF0F0F0u) << p.id << " at " << x << "," << y;
          } else {
            ++drawn;
            EXPECT_EQ(shown, source) << p.id << " at " << x << "," << y;
          }
        }
      }
      EXPECT_GT(keyed, 0);
      EXPECT_GT(drawn, 0);
    }
    ws.Click(box, IDC_ABOUT_OK);
  });
}

TEST(TransparentBitmap, OnlyTheExactKeyLetsTheBackgroundThrough) {
  CBitmap picture, screen;
  picture.CreateBitmap(4, 1, 1, 24, nullptr);
  picture.Picture()->rgb = {0xFFFFFF, 0xFEFEFE, 0xFFFFFE, 0x000000};
  screen.CreateBitmap(6, 1, 1, 24, nullptr);
  screen.Picture()->rgb.assign(6, 0x336699);
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  dc.SelectObject(&screen);
  DrawTransparentBitmap(&dc, picture, CRect(1, 0, 5, 1), RGB(255, 255, 255));
  EXPECT_EQ(screen.Picture()->rgb,
            (std::vector<std::uint32_t>{0x336699, 0x336699, 0xFEFEFE, 0xFFFFFE, 0x000000, 0x336699}));
}

TEST_F(AboutBoxTest, TimersKeepFiringWhileTheBoxIsOpenAndSendingBlocksIt) {
  WithAboutBox([&](HWND box) {
    bus.Plug(lens);
    ws.AdvanceTime(100);  // the main window's connection poll still runs
    EXPECT_TRUE(dlg->m_device.m_bConnected);
    ws.Click(box, IDC_ABOUT_OK);
  });
  ws.OnModal(IDD_ABOUT, {});
  dlg->m_bSending = true;
  ws.Click(hwnd, IDC_ABOUT);  // no script: opening a box here would fail loudly
  dlg->m_bSending = false;
}

}  // namespace
