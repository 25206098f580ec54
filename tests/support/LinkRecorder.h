#pragma once
// Records what a device link hands to its owner: the input reports its
// reader delivers and the write completions, from the worker threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/UsbHidDevice.h"

namespace testsupport {

struct LinkRecorder {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> reports;
  std::atomic<int> writesDone{0};
  // How each pass said its write ended ("none" for a pass that ended none).
  CUsbHidDevice* device = nullptr;
  std::vector<std::string> endings;

  static void OnReport(const std::uint8_t* report, void* context) {
    auto* self = static_cast<LinkRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->reports.emplace_back(report, report + 65);
  }
  static void OnWriteDone(void* context) {
    auto* self = static_cast<LinkRecorder*>(context);
    if (self->device) {
      const std::optional<hid::Status> ended = self->device->EndedWrite();
      std::lock_guard<std::mutex> lock(self->mutex);
      self->endings.push_back(ended ? hid::StatusName(*ended) : "none");
    }
    ++self->writesDone;
  }
  std::vector<std::string> Endings() {
    std::lock_guard<std::mutex> lock(mutex);
    return endings;
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
  std::vector<std::uint8_t> At(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.at(index);
  }
  std::vector<std::uint8_t> Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.empty() ? std::vector<std::uint8_t>{} : reports.back();
  }
};

// Configures a link as the main window does, delivering to `recorder`.
inline void AttachRecorder(CUsbHidDevice& device, LinkRecorder& recorder) {
  device.m_wProductId = 0x0251;
  device.m_pReportCallback = &LinkRecorder::OnReport;
  device.m_pWriteDoneCallback = &LinkRecorder::OnWriteDone;
  device.m_pCallbackContext = &recorder;
  recorder.device = &device;
}

}  // namespace testsupport
