#pragma once
// A bare dialog on the headless window layer that records the device-change
// messages it receives, as the main window's handler would see them.
#include <string>
#include <utility>
#include <vector>

#include "platform/window/headless/HeadlessWindowSystem.h"

namespace testing_hid {

class DeviceChangeWindow final : public afx::WindowSink {
 public:
  struct Change {
    afx::UINT event;
    std::string path;
    friend bool operator==(const Change&, const Change&) = default;
  };

  explicit DeviceChangeWindow(afx::HeadlessWindowSystem& ws) : m_ws(ws) {
    static const afx::DialogTemplate kTemplate{
        900, 0, 0, 100, 40, afx::WS_POPUP, 0, "MS Shell Dlg", 8, 400, "device changes", nullptr, 0};
    m_hwnd = ws.CreateDialogFromTemplate(kTemplate, *this, nullptr);
  }
  ~DeviceChangeWindow() { m_ws.DestroyWindow(m_hwnd); }

  afx::HWND Handle() const { return m_hwnd; }
  // Delivers what was posted and returns every change seen so far.
  const std::vector<Change>& Changes() {
    m_ws.Pump();
    return m_changes;
  }

  afx::LRESULT WindowProc(afx::UINT message, afx::WPARAM wParam, afx::LPARAM lParam) override {
    if (message == afx::WM_DEVICECHANGE && lParam != 0) {
      const auto* header = reinterpret_cast<const afx::DEV_BROADCAST_HDR*>(lParam);
      if (header->dbch_devicetype == afx::DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* info = reinterpret_cast<const afx::DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
        m_changes.push_back({static_cast<afx::UINT>(wParam), info->dbcc_name});
      }
    }
    return afx::TRUE;
  }

 private:
  afx::HeadlessWindowSystem& m_ws;
  afx::HWND m_hwnd = nullptr;
  std::vector<Change> m_changes;
};

}  // namespace testing_hid
