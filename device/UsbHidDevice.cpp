#include "device/UsbHidDevice.h"

// Interim: no HID layer yet, so nothing is ever found.
CUsbHidDevice::CUsbHidDevice() = default;
CUsbHidDevice::~CUsbHidDevice() = default;
bool CUsbHidDevice::FindAndOpen() { return false; }
void CUsbHidDevice::StartWorkers(afx::HWND) {}
void CUsbHidDevice::WriteReport(const std::uint8_t*, std::uint8_t) {}
void CUsbHidDevice::Close() {
  m_bRunning = false;
  m_bConnected = false;
}
