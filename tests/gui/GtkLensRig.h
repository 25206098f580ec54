#pragma once
// The real main window on GTK over the virtual bus, with a folder for the
// files a test writes. The main loop runs only while a test waits, so the
// window's timers fire in real time as they do for a user.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gui/GtkFixture.h"
#include "res/resource.h"
#include "support/Payload.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace testsupport {

class GtkLensRig : public GtkTest {
 protected:
  void SetUp() override {
    GtkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vantrel-gui-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(random()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The close sequence joins the device link's workers before the window goes.
    if (dlg && !dlg->IsEnded()) ws->CloseBox(hwnd);
    dlg.reset();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

  void OpenWindow() {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(*ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
    WaitShown(hwnd);
  }

  std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
    return path.string();
  }

  // Presses Browse and picks `path` in the real file chooser; message boxes
  // the load shows are answered with OK. Returns what the dialogs asked.
  std::vector<afx::GtkWindowSystem::ModalRequest> Browse(const std::string& path) {
    std::vector<afx::GtkWindowSystem::ModalRequest> asked;
    ws->SetModalHandler([&](const afx::GtkWindowSystem::ModalRequest& request) -> std::optional<std::string> {
      asked.push_back(request);
      if (request.kind == "open") return path;
      return std::nullopt;
    });
    ws->Click(hwnd, IDC_BROWSE);
    ws->SetModalHandler({});
    return asked;
  }

  // Presses About and runs `script` inside the box's modal loop once the box
  // is on the screen. The script ends the box; should it stop early on a
  // failed assertion, the close box ends it so the test goes on.
  void WithAboutBox(const std::function<void(afx::HWND)>& script) {
    afx::HWND box = nullptr;
    ws->SetTextObserver([&](afx::HWND window, const std::string& shown) {
      if (box || shown != "ABOUT" || ws->GetClassName(window) != "#32770") return;
      box = window;
      ws->Post([&] {
        [&] {
          WaitShown(box);
          script(box);
        }();
        if (ws->IsShown(box)) ws->CloseBox(box);
      });
    });
    ws->Click(hwnd, IDC_ABOUT);
    ws->SetTextObserver({});
    ASSERT_NE(box, nullptr) << "About opened no box";
    EXPECT_FALSE(ws->IsWindow(box)) << "the box outlived its handler";
  }

  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;
  std::filesystem::path dir;
};

}  // namespace testsupport
