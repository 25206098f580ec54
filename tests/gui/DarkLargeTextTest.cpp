// The main window and the About box as a desktop with a dark theme and larger
// text shows them (its ctest entry, gui_dark_large_text, runs it with
// GTK_THEME=Adwaita:dark and GDK_DPI_SCALE=1.6): the dialog font follows the
// screen's font resolution and the whole layout grows with it, no text is cut
// off or runs into another, and the faces are the theme's while the link stays
// red and the bar green.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/GtkLensRig.h"
#include "platform/window/Resources.h"
#include "sim/SimLens.h"
#include "support/Payload.h"
#include "update/FirmwarePacker.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

// Of a pixel (0x00RRGGBB) and of a text colour (a COLORREF).
double Luminance(std::uint32_t rgb) {
  return (0.2126 * ((rgb >> 16) & 0xFF) + 0.7152 * ((rgb >> 8) & 0xFF) + 0.0722 * (rgb & 0xFF)) / 255.0;
}
double TextLuminance(COLORREF c) { return Luminance((std::uint32_t{GetRValue(c)} << 16) | (GetGValue(c) << 8) | GetBValue(c)); }

bool Intersect(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
bool Inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
}

class DarkLargeText : public testsupport::GtkLensRig {
 protected:
  void SetUp() override {
    const char* scale = std::getenv("GDK_DPI_SCALE");
    if (!scale || std::strtod(scale, nullptr) <= 1.0)
      GTEST_SKIP() << "for a larger text size: run it as ctest's gui_dark_large_text, which sets GDK_DPI_SCALE";
    textScale = std::strtod(scale, nullptr);
    GtkLensRig::SetUp();
  }

  // The dialog's font is the template's at the screen's resolution (a fresh
  // X server says 96 DPI, times GDK_DPI_SCALE), and its client area is the
  // template's at those base units, `extraHeight` pixels at 96 DPI scaled
  // alike: about textScale times what it is at 96 DPI. Each base unit may be
  // off by half a pixel at either size, and the font's width need not scale
  // exactly (hinting): 3 %.
  void ExpectGrownLayout(HWND dialog, int templateId, int extraHeight) {
    const DialogTemplate* tmpl = FindDialogTemplate(templateId);
    ASSERT_NE(tmpl, nullptr);
    const double dpi = 96.0 * textScale;
    EXPECT_NEAR(ws->GetDpiForWindow(dialog), dpi, 0.5);
    const DialogBaseUnits at96 = ws->MeasureBaseUnits(*tmpl, 96.0);
    const DialogBaseUnits units = ws->BaseUnits(dialog);
    const RECT usual = MapDialogRect(at96, 0, 0, tmpl->cx, tmpl->cy);
    const RECT client = ws->Inspect(dialog, 0).allocation;
    const int width = client.right - client.left, height = client.bottom - client.top;
    EXPECT_EQ(width, MapDialogRect(units, 0, 0, tmpl->cx, tmpl->cy).right);
    EXPECT_EQ(height, MapDialogRect(units, 0, 0, tmpl->cx, tmpl->cy).bottom + MulDiv(extraHeight, ws->GetDpiForWindow(dialog), 96));
    const double slackX = (tmpl->cx / 4.0) * (0.5 + 0.5 * textScale) + 0.03 * textScale * usual.right;
    const double slackY = (tmpl->cy / 8.0) * (0.5 + 0.5 * textScale) + 0.03 * textScale * usual.bottom;
    EXPECT_NEAR(width, textScale * usual.right, slackX) << "at 96 DPI: " << usual.right;
    EXPECT_NEAR(height, textScale * (usual.bottom + extraHeight), slackY) << "at 96 DPI: " << usual.bottom + extraHeight;
  }

  // Every text shows whole, inside its control and the window, and clear of
  // every other text and of `pictures`.
  void ExpectNothingClipped(HWND dialog, const std::vector<int>& ids, const std::vector<RECT>& pictures = {}) {
    const RECT client = ws->Inspect(dialog, 0).allocation;
    std::vector<std::pair<int, RECT>> texts;
    for (int id : ids) {
      const auto s = ws->Inspect(dialog, id);
      EXPECT_TRUE(Inside(s.allocation, client)) << "control " << id << " leaves the window";
      // An entry scrolls its text rather than cutting it.
      if (s.text.empty() || s.widgetType == "GtkEntry") continue;
      EXPECT_TRUE(s.textFits) << "control " << id << " cuts \"" << s.text << "\"";
      EXPECT_TRUE(Inside(s.textExtent, s.allocation)) << "control " << id << "'s text leaves it";
      for (const auto& [other, extent] : texts)
        EXPECT_FALSE(Intersect(s.textExtent, extent)) << "the texts of " << id << " and " << other << " overlap";
      for (const RECT& picture : pictures)
        EXPECT_FALSE(Intersect(s.textExtent, picture)) << "control " << id << "'s text runs into a picture";
      texts.emplace_back(id, s.textExtent);
    }
  }

  // The face where no control is, and the static texts in the theme's light
  // text colour on it; the link in its own red.
  void ExpectDarkFace(HWND dialog, const Image& picture, int plainText, int link) {
    const std::uint32_t face = picture.At(1, 1);
    EXPECT_LT(Luminance(face), 0.35) << std::hex << "face 0x" << face;
    EXPECT_GT(TextLuminance(ws->Inspect(dialog, plainText).textColor), 0.6);
    EXPECT_EQ(ws->Inspect(dialog, link).textColor, RGB(255, 0, 0));
  }

  double textScale = 1.0;
};

TEST_F(DarkLargeText, TheMainWindowAfterAnUpdateGrowsWithTheTextAndTakesTheThemesColours) {
  OpenWindow();
  auto lens = std::make_shared<sim::SimLens>();
  bus.Plug(lens);
  ASSERT_TRUE(ws->RunUntil([&] { return ws->GetWindowText(ws->GetDlgItem(hwnd, IDC_DEVICE_INFO)) != "disconnect"; }, 30s));
  const auto image = PackFirmwareImage("0.3", "QD431C", "10.05", testsupport::PayloadOf(8 * 1024));
  ASSERT_EQ(Browse(WriteFile("lens.dfu", image)).size(), 1u) << "the file was refused";
  ASSERT_TRUE(ws->RunUntil([&] { return ws->Inspect(hwnd, IDC_START).sensitive; }, 30s));
  ws->Click(hwnd, IDC_START);
  ASSERT_TRUE(ws->RunUntil(
      [&] {
        return ws->GetWindowText(ws->GetDlgItem(hwnd, IDC_STATUS)).starts_with("Updated successfully.") &&
               ws->Inspect(hwnd, IDC_START).sensitive && ws->Inspect(hwnd, IDC_PROGRESS).fraction == 1.0;
      },
      60s))
      << "status line: " << ws->GetWindowText(ws->GetDlgItem(hwnd, IDC_STATUS));
  ws->RunFor(50ms);  // drawn once more

  ExpectGrownLayout(hwnd, IDD_UPDATEVIACUSTOMHID_DIALOG, 30);
  ExpectNothingClipped(hwnd, {IDC_DEVICE_LABEL, IDC_DEVICE_INFO, IDC_FIRMWARE_LABEL, IDC_FIRMWARE_INFO, IDC_PATH_LABEL,
                              IDC_FIRMWARE_PATH, IDC_BROWSE, IDC_START, IDC_ABOUT, IDC_PROGRESS, IDC_STATUS,
                              IDC_INSTRUCTIONS, IDC_LINK_CAPTION, IDC_LINK});

  const auto picture = ws->Capture(hwnd);
  ASSERT_TRUE(picture.has_value());
  Screenshot(hwnd, "gtk-main-window-dark");
  ExpectDarkFace(hwnd, *picture, IDC_DEVICE_LABEL, IDC_LINK);
  EXPECT_GT(TextLuminance(ws->Inspect(hwnd, IDC_BROWSE).textColor), 0.6) << "the button's caption";
  // The full bar keeps its green.
  const RECT bar = ws->Inspect(hwnd, IDC_PROGRESS).allocation;
  const std::uint32_t middle = picture->At((bar.left + bar.right) / 2, (bar.top + bar.bottom) / 2);
  EXPECT_EQ(middle, 0x06B025u) << std::hex << "0x" << middle;
}

TEST_F(DarkLargeText, TheAboutBoxGrowsWithTheTextAroundItsPicturesAndTakesTheThemesColours) {
  OpenWindow();
  WithAboutBox([&](HWND box) {
    ExpectGrownLayout(box, IDD_ABOUT, 0);
    // The pictures keep their pixels at places that grow with the text.
    std::vector<RECT> pictures;
    const UINT dpi = ws->GetDpiForWindow(box);
    for (const auto& [id, x, y] : {std::tuple{IDB_LOGO, 10, 10}, std::tuple{IDB_LENS, 210, 20}}) {
      const Image* bitmap = platform::LoadImageResource(platform::ResourceKind::Bitmap, id);
      ASSERT_NE(bitmap, nullptr);
      const int left = MulDiv(x, static_cast<int>(dpi), 96), top = MulDiv(y, static_cast<int>(dpi), 96);
      pictures.push_back(RECT{left, top, left + bitmap->width, top + bitmap->height});
      EXPECT_TRUE(Inside(pictures.back(), ws->Inspect(box, 0).allocation)) << "bitmap " << id;
    }
    ExpectNothingClipped(box, {IDC_NAME_VERSION, IDC_COMPANY, IDC_ABOUT_LINK, IDC_ABOUT_OK}, pictures);
    const auto picture = ws->Capture(box);
    ASSERT_TRUE(picture.has_value());
    Screenshot(box, "gtk-about-box-dark");
    ExpectDarkFace(box, *picture, IDC_COMPANY, IDC_ABOUT_LINK);
    // A spot of the logo that is not its white key shows as drawn.
    const Image* logo = platform::LoadImageResource(platform::ResourceKind::Bitmap, IDB_LOGO);
    int drawn = 0;
    for (int y = 0; y < logo->height; ++y)
      for (int x = 0; x < logo->width; ++x)
        if (logo->At(x, y) != 0xFFFFFF) drawn += picture->At(pictures[0].left + x, pictures[0].top + y) == logo->At(x, y);
    EXPECT_GT(drawn, 0) << "the logo is not where its place grew to";
    ws->Click(box, IDC_ABOUT_OK);
  });
}

}  // namespace
