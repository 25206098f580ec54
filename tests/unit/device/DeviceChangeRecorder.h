#pragma once
// A device-change listener that records what the HID system tells it, from
// whichever thread it calls.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid/Hid.h"

namespace testing_hid {

class DeviceChangeRecorder final : public hid::DeviceChangeListener {
 public:
  struct Change {
    hid::DeviceChange event;
    std::string path;
    friend bool operator==(const Change&, const Change&) = default;
  };

  void OnHidDeviceChange(hid::DeviceChange change, const std::string& interfacePath) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changes.push_back({change, interfacePath});
  }

  // Every change heard so far.
  std::vector<Change> Changes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Change> m_changes;
};

}  // namespace testing_hid
