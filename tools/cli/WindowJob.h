#pragma once
// The updater's own main window, run off screen on the headless window layer
// the way a person would use it: its timers run in step with real time, the
// device link's workers are the real ones, Browse is answered from a script,
// and what it shows is read back from its controls. The command-line tool
// does everything through this, so it says and checks what the window does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/headless/HeadlessWindowSystem.h"
#include "tools/cli/LinkTap.h"
#include "ui/UpdateViaCustomHidDlg.h"

namespace cli {

class WindowJob {
 public:
  // Installs the headless window layer and a tap on the process's HID system
  // (hid::Hs(), which must be set), then creates the window. With `onlyPath`
  // the window sees that one HID interface and no other.
  explicit WindowJob(std::optional<std::string> onlyPath = std::nullopt);
  // Closes the window through its close sequence and puts back what it replaced.
  ~WindowJob();
  WindowJob(const WindowJob&) = delete;
  WindowJob& operator=(const WindowJob&) = delete;

  CUpdateViaCustomHidDlg& Window() { return *m_dlg; }
  afx::HeadlessWindowSystem& Layer() { return m_ws; }

  // ---- Time ----
  // Runs the window until `done` holds (checked after every step) or
  // `timeout` has passed; returns whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void RunFor(std::chrono::milliseconds duration) {
    RunUntil([] { return false; }, duration);
  }

  // ---- What the window shows ----
  std::string Text(int controlId) const;
  bool Enabled(int controlId) const;
  int BarPosition() const;
  int BarRange() const;
  // Text and position changes of the controls since the last call, in order.
  std::vector<afx::HeadlessWindowSystem::Change> TakeChanges();

  // ---- What the user does ----
  // Presses Browse and picks `path` in the file dialog; returns the texts of
  // the message boxes the load showed.
  std::vector<std::string> Browse(const std::string& path);
  // Presses Start (when the window has enabled it); returns the message boxes.
  std::vector<std::string> PressStart();

  // ---- The device link ----
  bool Connected() const { return m_dlg->m_device.m_bConnected; }
  // The lens's answer to the identity query the window sent when it connected.
  bool Identified() const { return m_identified; }
  std::uint16_t IdentityVersion() const { return m_identityVersion; }
  // Every write so far has had its pass of the write-done worker: what a
  // person's pause before pressing Start gives the window.
  bool LinkSettled() const { return m_writeDonePasses >= m_tap.WritesStarted(); }

 private:
  static void OnReport(const std::uint8_t* report, void* context);
  static void OnWriteDone(void* context);
  void Step();
  std::vector<std::string> NewMessageBoxes(std::size_t before) const;

  afx::HeadlessWindowSystem m_ws{afx::HeadlessWindowSystem::Clock::kManual};
  afx::WindowSystem* m_previousLayer = nullptr;
  hid::HidSystem& m_inner;
  LinkTap m_tap;
  std::unique_ptr<CUpdateViaCustomHidDlg> m_dlg;
  CUpdateViaCustomHidDlg* m_window = nullptr;  // what the workers' callbacks reach
  afx::HWND m_hwnd = nullptr;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

  std::atomic<bool> m_identified{false};
  std::atomic<std::uint16_t> m_identityVersion{0};
  std::atomic<std::size_t> m_writeDonePasses{0};
};

}  // namespace cli
