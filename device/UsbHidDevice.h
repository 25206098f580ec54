#pragma once
// The tool's only path to the lens: finds it among the HID interfaces by
// vendor and product id, opens it for reading and for writing, runs a reader
// and a write-done worker, and writes one output report at a time.
//
// NOTE: interim declaration of the members the main window uses; the device
// link work completes the class (handles, overlapped records, workers).
#include <atomic>
#include <cstdint>

#include "platform/CString.h"
#include "platform/window/Types.h"

using ReportCallback = void (*)(const std::uint8_t* report, void* context);
using WriteDoneCallback = void (*)(void* context);

class CUsbHidDevice {
 public:
  CUsbHidDevice();
  virtual ~CUsbHidDevice();

  bool FindAndOpen();
  void StartWorkers(afx::HWND owner);
  void WriteReport(const std::uint8_t* report, std::uint8_t length);
  void Close();

  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bWriteBusy{false};
  std::atomic<bool> m_bConnected{false};
  afx::CString m_strDevicePath;
  std::uint16_t m_wProductId = 0x0250;
  std::uint16_t m_wVendorId = 0x0250;
  std::uint8_t m_nInputReportSize = 65;
  std::uint8_t m_readBuffer[65] = {};
  std::atomic<ReportCallback> m_pReportCallback{nullptr};
  std::atomic<WriteDoneCallback> m_pWriteDoneCallback{nullptr};
  std::atomic<void*> m_pCallbackContext{nullptr};
  afx::CString m_strProduct;
  afx::CString m_strManufacturer;
};
