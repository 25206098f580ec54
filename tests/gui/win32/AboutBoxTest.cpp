// The About box as a real Win32 dialog, opened with the About button of the
// main window the program runs: the main window disabled while it shows, and
// the two pictures on the screen with their white left out. What every
// backend shares is in tests/scenarios.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/win32/Win32Fixture.h"
#include "platform/window/Resources.h"

using namespace afx;
using namespace std::chrono_literals;

namespace {

class AboutBoxWin32 : public testsupport::Win32Test {
 protected:
  // Clicks About in the running main window and runs `script` inside the
  // box's modal loop; the script ends the box.
  void WithAboutBox(const std::function<void(HWND box)>& script) {
    bool shown = false;
    RunMainWindow([&] {
      ws->OnModalShown(IDD_ABOUT, [&](HWND box) {
        shown = true;
        WaitShown(box);
        script(box);
        if (!ws->ModalResult(box)) ws->CloseBox(box);
      });
      ws->Click(hwnd, IDC_ABOUT);
      EXPECT_TRUE(ws->RunUntil([&] { return shown && !ws->FindDialog(IDD_ABOUT); }, 10s));
      EXPECT_TRUE(ws->IsWindowEnabled(hwnd)) << "the main window stayed disabled";
    });
    EXPECT_TRUE(shown) << "the About box never showed";
  }
};

TEST_F(AboutBoxWin32, DisablesTheMainWindowWhileItShowsAndOkEndsIt) {
  WithAboutBox([&](HWND box) {
    EXPECT_FALSE(ws->IsWindowEnabled(hwnd));
    EXPECT_EQ(ws->GetWindowText(box), "ABOUT");
    ws->Click(box, IDC_ABOUT_OK);
    EXPECT_EQ(ws->ModalResult(box), 0);
  });
}

TEST_F(AboutBoxWin32, DrawsBothPicturesOnTheScreenWithoutTheirWhite) {
  WithAboutBox([&](HWND box) {
    const auto screen = ws->Capture(box);
    ASSERT_TRUE(screen.has_value());
    // The dialog's face, where nothing is drawn.
    const std::uint32_t face = screen->At(screen->width - 2, screen->height - 2);
    // Controls paint over the pictures where they overlap them (the name line
    // reaches into the lens photograph); only the uncovered part is compared.
    std::vector<RECT> controls;
    for (int id : {IDC_ABOUT_LINK, IDC_COMPANY, IDC_NAME_VERSION, IDC_ABOUT_OK})
      controls.push_back(ClientRectOf(box, id));
    const auto covered = [&](int x, int y) {
      for (const RECT& r : controls)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
      return false;
    };
    const struct {
      int id, x, y;
    } pictures[] = {{IDB_LOGO, 10, 10}, {IDB_LENS, 210, 20}};
    for (const auto& p : pictures) {
      const Image* bitmap = platform::LoadImageResource(platform::ResourceKind::Bitmap, p.id);
      ASSERT_NE(bitmap, nullptr) << p.id;
      int drawn = 0, keyed = 0, wrong = 0;
      for (int y = 0; y < bitmap->height; ++y) {
        for (int x = 0; x < bitmap->width; ++x) {
          if (covered(p.x + x, p.y + y)) continue;
          const std::uint32_t want = bitmap->At(x, y) == 0xFFFFFF ? face : bitmap->At(x, y);
          (bitmap->At(x, y) == 0xFFFFFF ? keyed : drawn) += 1;
          wrong += screen->At(p.x + x, p.y + y) != want;
        }
      }
      EXPECT_GT(drawn, 100) << p.id;
      EXPECT_GT(keyed, 100) << p.id;
      EXPECT_EQ(wrong, 0) << "bitmap " << p.id << ": pixels that differ on the screen";
    }
  });
}

}  // namespace
