#pragma once
// The main window on the headless layer with a simulated lens on a virtual
// bus behind the real device link and its worker threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid/sim/SimHidSystem.h"
#include "res/resource.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "support/HeadlessFixture.h"
#include "support/Wait.h"
#include "support/WriteDonePasses.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace testsupport {

class LensRig : public HeadlessTest {
 protected:
  ~LensRig() override { CloseWindow(); }

  void OpenWindow() {
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, hidSystem);
    ASSERT_TRUE(dlg->Create());
    hwnd = dlg->GetSafeHwnd();
    writeDonePasses.emplace(*dlg, lens);
  }
  // Waits until the write-done worker has handled the completion of every
  // report the lens took, as it long has when a person presses Start: a
  // completion of an earlier exchange must not count for the new one.
  void SettleLink() {
    ASSERT_TRUE(WaitUntil([&] { return writeDonePasses->Settled(); }))
        << writeDonePasses->Passes() << " passes of the write-done worker for " << writeDonePasses->Reports()
        << " reports the lens took";
  }
  // Runs the close sequence (which joins the device link's workers) and drops the window.
  void CloseWindow() {
    if (dlg && !dlg->IsEnded()) ws.CloseBox(hwnd);
    dlg.reset();
    writeDonePasses.reset();
  }

  // Plugs the default lens in and lets one connection poll find it.
  void ConnectLens() {
    bus.Plug(lens);
    ws.AdvanceTime(100);
    ASSERT_TRUE(dlg->m_device.m_bConnected);
  }

  // Waits in real time for the worker threads, serving the window's queue meanwhile.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor(condition, timeout, [this] { ws.Pump(); });
  }

  std::string Text(int id) const { return HeadlessTest::Text(hwnd, id); }
  bool Enabled(int id) const { return HeadlessTest::Enabled(hwnd, id); }

  std::optional<WriteDonePasses> writeDonePasses;

  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;
};

}  // namespace testsupport
