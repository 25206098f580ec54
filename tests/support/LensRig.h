#pragma once
// The main window on the headless layer with a simulated lens on a virtual
// bus behind the real device link and its worker threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "res/resource.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "support/HeadlessFixture.h"
#include "support/TempFiles.h"
#include "support/Wait.h"
#include "ui/UpdateViaCustomHidDlg.h"
#include "update/FirmwarePacker.h"

namespace testsupport {

class LensRig : public HeadlessTest {
 protected:
  ~LensRig() override { CloseWindow(); }

  void OpenWindow() {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
  }
  // Waits until the write-done worker has handled the completion of every
  // report the lens took, as it long has when a person presses Start: a
  // completion of an earlier exchange must not count for the new one.
  void SettleLink() {
    ASSERT_TRUE(WaitUntil([&] { return dlg->LinkSettled(); })) << "a write still awaits its write-done pass";
  }
  // Runs the close sequence (which joins the device link's workers) and drops the window.
  void CloseWindow() {
    if (dlg && !dlg->IsEnded()) ws.CloseBox(hwnd);
    dlg.reset();
  }

  // Plugs the default lens in and lets one connection poll find it.
  void ConnectLens() {
    bus.Plug(lens);
    ws.AdvanceTime(100);
    ASSERT_TRUE(dlg->Connected());
  }

  // Waits in real time for the worker threads, serving the window's queue meanwhile.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor(condition, timeout, [this] { ws.Pump(); });
  }

  // Writes a good image of `size` bytes for the default lens's model and
  // loads it as Browse does; returns the payload.
  std::vector<std::uint8_t> LoadImage(std::size_t size = 1024) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    dlg->SetFirmwarePath(files.Write(PackFirmwareImage("0.3", "QD431C", "10.05", payload)));
    return payload;
  }

  std::string Text(int id) const { return HeadlessTest::Text(hwnd, id); }
  bool Enabled(int id) const { return HeadlessTest::Enabled(hwnd, id); }

  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;
  TempFiles files;
};

}  // namespace testsupport
