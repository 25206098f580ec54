#pragma once
// The tool's only path to the lens: finds it among the HID interfaces by
// vendor and product id, opens it for reading and for writing, runs a reader
// and a write-done worker, and writes one output report at a time. Everything
// it asks of the system goes through the HID system it is given, which must
// outlive it.
//
// Threads: FindAndOpen, StartWorkers and Close run on the user-interface
// thread; WriteReport on any. The flags, handles and callbacks the workers
// poll are atomics; nothing is locked.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/CString.h"
#include "platform/hid/Hid.h"

// `report` is the 65-byte input report, report id first, valid only during the call.
using ReportCallback = void (*)(const std::uint8_t* report, void* context);
using WriteDoneCallback = void (*)(void* context);

class CUsbHidDevice {
 public:
  explicit CUsbHidDevice(hid::HidSystem& hidSystem);
  // Closes the link if the owner has not: joining the workers here is safer
  // than letting a running std::thread end the process.
  virtual ~CUsbHidDevice();
  CUsbHidDevice(const CUsbHidDevice&) = delete;
  CUsbHidDevice& operator=(const CUsbHidDevice&) = delete;

  // Opens the first interface with the configured ids for reading and for
  // writing; true when both opens succeeded. Only while nothing is open.
  bool FindAndOpen();
  // Starts the write-done worker, then the reader, and registers `owner` for
  // device-change notifications once, until UnregisterNotifications (or the
  // end of this object). A null owner hears nothing.
  void StartWorkers(hid::DeviceChangeListener* owner);
  // Ends the registration: once this returns the owner hears nothing more.
  void UnregisterNotifications();
  // Starts writing one output report (report id first). Dropped without notice
  // while not connected or while a write is in flight.
  void WriteReport(const std::uint8_t* report, std::uint8_t length);
  // Ends both workers (the write-done callback runs once more), closes both
  // handles; keeps path and strings. Harmless when nothing is open.
  void Close();

  static unsigned ReadThreadProc(void* pParam);
  static unsigned WriteDoneThreadProc(void* pParam);

  // Why the last FindAndOpen found nothing to open, or why opening the
  // matching device failed (kAccessDenied: see the HID system's hint).
  hid::Result LastOpenError() const { return m_lastOpenError; }
  // The last FindAndOpen could not list the HID interfaces at all (LastOpenError
  // says why): no lens was seen, and none can be until the system lists them.
  bool ListingFailed() const { return m_bListingFailed; }
  // What became of the last WriteReport: kOk or kPending once the system took
  // the report; kBusy with a write in flight; kInvalidHandle with nothing
  // open; else the system's refusal. Meant for the thread that wrote.
  hid::Status LastWriteStatus() const { return m_lastWriteStatus; }
  // For the write-done callback: how the write whose end this pass handles
  // ended (kOk once the system sent all of it), or none when the pass ended
  // no write (a close's last wake-up with nothing in flight).
  std::optional<hid::Status> EndedWrite() const;
  hid::HidSystem& HidSystem() const { return m_hs; }

  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bWriteBusy{false};
  std::atomic<bool> m_bConnected{false};
  afx::CString m_strDevicePath;
  hid::OVERLAPPED m_writeOverlapped{};
  hid::OVERLAPPED m_readOverlapped{};
  std::atomic<hid::HANDLE> m_hRead{hid::kInvalidHandleValue};
  std::atomic<hid::HANDLE> m_hWrite{hid::kInvalidHandleValue};
  hid::HANDLE m_hProbe = hid::kInvalidHandleValue;
  std::unique_ptr<std::thread> m_pReadThread;
  std::unique_ptr<std::thread> m_pWriteDoneThread;
  std::uint16_t m_wProductId = 0x0250;
  std::uint16_t m_wVendorId = 0x0250;
  std::uint8_t m_nInputReportSize = 65;
  std::uint8_t m_readBuffer[65] = {};
  std::atomic<ReportCallback> m_pReportCallback{nullptr};
  std::atomic<WriteDoneCallback> m_pWriteDoneCallback{nullptr};
  std::atomic<void*> m_pCallbackContext{nullptr};
  afx::CString m_strProduct;
  afx::CString m_strManufacturer;
  hid::HDEVNOTIFY m_hDevNotify = nullptr;

 private:
  std::unique_ptr<std::thread> StartWorker(unsigned (*proc)(void*));
  void StopWorker(std::atomic<hid::HANDLE>& handle, hid::OVERLAPPED& overlapped,
                  std::unique_ptr<std::thread>& worker);

  hid::HidSystem& m_hs;
  hid::Result m_lastOpenError{hid::Status::kNotFound};
  bool m_bListingFailed = false;
  std::atomic<hid::Status> m_lastWriteStatus{hid::Status::kInvalidHandle};
  // A write the system took (finished at once or pending) whose end the
  // write-done worker has not handled yet.
  std::atomic<bool> m_bWriteOutstanding{false};
  // Written by the write-done worker before its callback: the status, or -1
  // when the pass ended no write. Atomic: a test may run a pass of its own.
  std::atomic<int> m_endedWrite{-1};
  // From the start of Close until the next open: a write asked for now (by
  // a callback of the write-done worker's last pass) is refused, because no
  // pass would report how it ended, yet it might still reach the lens.
  std::atomic<bool> m_bClosing{false};
  std::uint8_t m_nWriteLength = 0;
  // The HID system's change count when a search last looked at every
  // interface and found none with our ids; none after any other outcome.
  std::optional<std::uint64_t> m_emptySearchAt;
};
