// The About box on the headless layer: the pictures as painted, and the
// transparent drawing they use. What every backend shares is in tests/scenarios.
#include <gtest/gtest.h>

#include "platform/window/Resources.h"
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

}  // namespace
