#pragma once
// The real main window on GTK with a simulated lens on the virtual bus behind
// the real device link and its worker threads. The main loop runs only while
// a test waits, so the window's timers fire in real time as they do for a user.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gui/GtkFixture.h"
#include "res/resource.h"
#include "sim/SimLens.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace testsupport {

class GtkLensRig : public GtkTest {
 protected:
  void SetUp() override {
    GtkTest::SetUp();
    if (IsSkipped()) return;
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

  // Plugs the lens in and waits for the device line to show its identity reply.
  void ConnectAndIdentify() {
    bus.Plug(lens);
    ASSERT_TRUE(WaitFor([&] { return Shown(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }))
        << "the device line shows \"" << Shown(IDC_DEVICE_INFO) << "\"";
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

  // Serves the main loop until `condition` holds; the window's timers and the
  // texts the workers post run meanwhile.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ws->RunUntil(condition, timeout);
  }

  afx::GtkWindowSystem::WidgetState State(int id) { return ws->Inspect(hwnd, id); }
  std::string Shown(int id) { return State(id).text; }
  bool Sensitive(int id) { return State(id).sensitive; }

  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;
  std::filesystem::path dir;
};

// A payload that differs from block to block and from byte to byte.
inline std::vector<std::uint8_t> PayloadOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A control's template rectangle in pixels at the dialog's measured font.
inline afx::RECT TemplateRect(afx::DialogBaseUnits units, int templateId, int controlId) {
  const afx::DialogTemplate* t = afx::FindDialogTemplate(templateId);
  for (std::size_t i = 0; t && i < t->itemCount; ++i) {
    const auto& item = t->items[i];
    if (item.id == controlId) return afx::MapDialogRect(units, item.x, item.y, item.cx, item.cy);
  }
  ADD_FAILURE() << "no control " << controlId << " in template " << templateId;
  return {};
}

}  // namespace testsupport
