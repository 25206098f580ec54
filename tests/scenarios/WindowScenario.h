#pragma once
// The scenarios that are the same on every window backend, written once over
// the window driver (support/WindowDriver.h): the real main window with a
// simulated lens on a virtual bus behind the real device link and its worker
// threads. Each backend's test program runs them all with its driver:
//
//   VANTREL_WINDOW_SCENARIOS(Gtk, GtkDriver::Make)
//
// (names inside namespace testsupport). A backend that cannot open windows
// here (no display) skips them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "res/resource.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "support/Printers.h"
#include "support/WindowDriver.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace testsupport {

// A window backend: its name, and how to make its driver for one test
// (nothing where it cannot open windows).
struct Backend {
  const char* name;
  std::unique_ptr<WindowDriver> (*make)();
};
// The backend's name in test names and messages.
inline void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class WindowScenario : public ::testing::TestWithParam<Backend> {
 protected:
  // Makes the driver and opens the main window; no lens is plugged in.
  void SetUp() override;
  void TearDown() override;

  // Makes the main window and waits for it to show.
  void OpenWindow();
  // Runs the close sequence if the window still runs, and drops it.
  void CloseWindow();
  // Plugs the lens in and waits for the device line to show its identity reply.
  void ConnectAndIdentify();
  std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  // A control's template rectangle where the backend puts it.
  afx::RECT TemplateRect(afx::HWND dialog, int templateId, int controlId);

  afx::HWND Item(int id) { return driver->Windows().GetDlgItem(hwnd, id); }
  std::string Text(int id) { return driver->Text(hwnd, id); }
  bool Enabled(int id) { return driver->Enabled(hwnd, id); }
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return driver->WaitUntil(condition, timeout);
  }

  std::unique_ptr<WindowDriver> driver;
  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;
  std::filesystem::path dir;
};

// One fixture per suite, so that the names say what a test is about.
class MainWindowScenario : public WindowScenario {};
class AboutBoxScenario : public WindowScenario {
 protected:
  // Presses About and runs `script` while the box shows; the script ends the box.
  void WithAboutBox(const std::function<void(afx::HWND box)>& script);
};
class LensScenario : public WindowScenario {};

// Every control of the main window.
inline constexpr int kMainWindowControls[] = {
    IDC_BROWSE,        IDC_START,          IDC_DEVICE_INFO,   IDC_PROGRESS,   IDC_STATUS,
    IDC_DEVICE_LABEL,  IDC_FIRMWARE_PATH,  IDC_FIRMWARE_LABEL, IDC_FIRMWARE_INFO, IDC_PATH_LABEL,
    IDC_ABOUT,         IDC_INSTRUCTIONS,   IDC_LINK_CAPTION,  IDC_LINK};

// The device line once the lens has answered the identity query.
inline constexpr const char* kIdentifiedLens = "KORVANE QD431C DFU 1.05";

}  // namespace testsupport

#define VANTREL_WINDOW_SCENARIOS(Name, factory)                                                   \
  namespace testsupport {                                                                        \
  INSTANTIATE_TEST_SUITE_P(Name, MainWindowScenario, ::testing::Values(Backend{#Name, &factory})); \
  INSTANTIATE_TEST_SUITE_P(Name, AboutBoxScenario, ::testing::Values(Backend{#Name, &factory}));   \
  INSTANTIATE_TEST_SUITE_P(Name, LensScenario, ::testing::Values(Backend{#Name, &factory}));       \
  }
