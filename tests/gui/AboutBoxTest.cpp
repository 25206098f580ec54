// The About box on real GTK widgets, as far as GTK's own: a modal window
// above the main window, the widgets that show its controls, and the pictures
// and texts as they reach the screen. What every backend shares is in
// tests/scenarios.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/GtkLensRig.h"
#include "platform/window/Resources.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kFace = 0xF0F0F0;
const int kAboutControls[] = {IDC_ABOUT_LINK, IDC_COMPANY, IDC_NAME_VERSION, IDC_ABOUT_OK};

class AboutBoxGtk : public testsupport::GtkLensRig {
 protected:
  void SetUp() override {
    GtkLensRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OpenWindow();
  }
};

TEST_F(AboutBoxGtk, IsAModalWindowAboveTheMainWindowWithItsControlsInTheirWidgets) {
  WithAboutBox([&](HWND box) {
    const auto window = ws->Inspect(box, 0);
    EXPECT_EQ(window.text, "ABOUT");
    EXPECT_TRUE(window.modal);
    EXPECT_EQ(window.transientFor, hwnd);

    const struct {
      int id;
      const char* type;
    } expected[] = {
        {IDC_ABOUT_LINK, "GtkLabel"},
        {IDC_COMPANY, "GtkLabel"},
        {IDC_NAME_VERSION, "GtkLabel"},
        {IDC_ABOUT_OK, "GtkButton"},
    };
    for (const auto& e : expected) {
      const auto s = ws->Inspect(box, e.id);
      EXPECT_EQ(s.widgetType, e.type) << e.id;
      EXPECT_TRUE(s.mapped) << e.id;
      EXPECT_EQ(s.inEventBox, e.id == IDC_ABOUT_LINK) << e.id;
    }
    ws->Click(box, IDC_ABOUT_OK);
  });
}

TEST_F(AboutBoxGtk, PicturesReachTheScreenWithoutTheirWhiteAndTheLinkIsRed) {
  WithAboutBox([&](HWND box) {
    const auto picture = ws->Capture(box);
    ASSERT_TRUE(picture.has_value());
    Screenshot(box, "gtk-about");

    // Text is antialiased; everywhere else the pixels are exact.
    std::vector<RECT> texts;
    for (int id : kAboutControls) texts.push_back(ws->Inspect(box, id).textExtent);
    texts.push_back(ws->Inspect(box, IDC_ABOUT_OK).allocation);
    const auto underText = [&](int x, int y) {
      return std::any_of(texts.begin(), texts.end(),
                         [&](const RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; });
    };

    const struct {
      int id, x, y;
    } pictures[] = {{IDB_LOGO, 10, 10}, {IDB_LENS, 210, 20}};
    for (const auto& p : pictures) {
      SCOPED_TRACE("bitmap " + std::to_string(p.id));
      const Image* bitmap = platform::LoadImageResource(platform::ResourceKind::Bitmap, p.id);
      ASSERT_NE(bitmap, nullptr);
      ASSERT_LE(p.x + bitmap->width, picture->width);
      ASSERT_LE(p.y + bitmap->height, picture->height);
      int keyed = 0, drawn = 0, nearWhite = 0, wrong = 0;
      for (int y = 0; y < bitmap->height; ++y) {
        for (int x = 0; x < bitmap->width; ++x) {
          if (underText(p.x + x, p.y + y)) continue;
          const std::uint32_t source = bitmap->At(x, y);
          const std::uint32_t shown = picture->At(p.x + x, p.y + y);
          const std::uint32_t want = source == 0xFFFFFF ? kFace : source;
          (source == 0xFFFFFF ? keyed : drawn) += 1;
          if (source != 0xFFFFFF && (source & 0xF0F0F0) == 0xF0F0F0) ++nearWhite;
          if (shown != want && ++wrong <= 5)
            ADD_FAILURE() << "at " << x << "," << y << std::hex << ": shows 0x" << shown << ", expected 0x" << want;
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(keyed, 0);
      EXPECT_GT(drawn, 0);
      EXPECT_GT(nearWhite, 0) << "no near-white pixel shows that only the exact key is left out";
    }

    // The link's text in red, the other lines' in black on the face.
    const auto count = [&](int id, auto predicate) {
      const RECT r = ws->Inspect(box, id).textExtent;
      int n = 0;
      for (int y = std::max(0, r.top); y < std::min(picture->height, r.bottom); ++y)
        for (int x = std::max(0, r.left); x < std::min(picture->width, r.right); ++x) n += predicate(picture->At(x, y));
      return n;
    };
    const auto reddish = [](std::uint32_t c) { return ((c >> 16) & 0xFF) > 0xC0 && ((c >> 8) & 0xFF) < 0x60; };
    const auto dark = [](std::uint32_t c) { return ((c >> 16) & 0xFF) < 0x40 && ((c >> 8) & 0xFF) < 0x40; };
    EXPECT_GT(count(IDC_ABOUT_LINK, reddish), 10);
    for (int id : {IDC_COMPANY, IDC_NAME_VERSION}) {
      EXPECT_EQ(count(id, reddish), 0) << id;
      EXPECT_GT(count(id, dark), 10) << id;
    }
    ws->Click(box, IDC_ABOUT_OK);
  });
}

}  // namespace
