#pragma once
// One whole update, driven by a benchmark program rather than a test: the
// main window on the headless layer, the real device link with its worker
// threads, and a simulated lens on a virtual bus with a real-time clock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "platform/window/headless/HeadlessWindowSystem.h"
#include "res/resource.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "ui/UpdateViaCustomHidDlg.h"
#include "update/FirmwarePacker.h"

namespace bench {

inline std::vector<std::uint8_t> RandomPayload(std::size_t size) {
  std::mt19937 random(2024);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

class UpdateRig {
 public:
  // `wrap`, when given, makes what stands between the window and the
  // simulated bus's HID system: a benchmark's watch on the calls.
  using Wrap = std::function<std::unique_ptr<hid::HidSystem>(hid::HidSystem&)>;
  explicit UpdateRig(const std::vector<std::uint8_t>& payload, const Wrap& wrap = {})
      : link(wrap ? wrap(hidSystem) : nullptr),
        image_(std::filesystem::temp_directory_path() /
               ("vantrel-bench-" + std::to_string(std::random_device{}()) + ".dfu")) {
    const std::vector<std::uint8_t> file = PackFirmwareImage("0.3", "QD431C", "10.05", payload);
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    dlg = std::make_unique<CUpdateViaCustomHidDlg>(ws, link ? *link : hidSystem);
    dlg->Create();
    hwnd = dlg->GetSafeHwnd();
  }
  ~UpdateRig() {
    if (!dlg->IsEnded()) ws.CloseBox(hwnd);
    dlg.reset();
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
  }
  UpdateRig(const UpdateRig&) = delete;
  UpdateRig& operator=(const UpdateRig&) = delete;

  // Plugs the lens in, lets the connection poll open it and loads the image.
  bool Prepare() {
    bus.Plug(lens);
    ws.AdvanceTime(100);
    if (!WaitFor([&] { return Status(IDC_DEVICE_INFO) == "KORVANE QD431C DFU 1.05"; }, std::chrono::seconds(10)))
      return false;
    dlg->SetFirmwarePath(image_.string());
    ws.FireTimer(hwnd, CUpdateViaCustomHidDlg::kConnectionTimer);
    return dlg->FirmwareValid() && ws.IsWindowEnabled(ws.GetDlgItem(hwnd, IDC_START));
  }

  // Presses Start and serves the window until the verdict shows.
  bool Update(std::chrono::seconds timeout) {
    ws.Click(hwnd, IDC_START);
    return WaitFor([&] { return Status(IDC_STATUS) == "Updated successfully."; }, timeout);
  }

  std::string Status(int id) const { return ws.GetWindowText(ws.GetDlgItem(hwnd, id)); }

  afx::HeadlessWindowSystem ws;
  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::unique_ptr<hid::HidSystem> link;
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<CUpdateViaCustomHidDlg> dlg;
  afx::HWND hwnd = nullptr;

 private:
  template <typename Condition>
  bool WaitFor(Condition condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      ws.Pump();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::filesystem::path image_;
};

// The data reports of the latest transfer, as the lens took them.
inline std::vector<sim::ReceivedReport> DataReports(const sim::SimLens& lens) {
  std::vector<sim::ReceivedReport> data;
  for (auto& r : lens.Received())
    if (r.body[0] == CMD_DATA) data.push_back(r);
  return data;
}

}  // namespace bench
