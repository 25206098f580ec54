#include "device/UsbHidDevice.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kStringUnits = hid::kStringBufferBytes / sizeof(char16_t);

bool MakeEvent(hid::HidSystem& hs, hid::OVERLAPPED& overlapped) {
  overlapped.Offset = 0;
  overlapped.OffsetHigh = 0;
  if (overlapped.hEvent == nullptr) {
    hid::HEVENT event = nullptr;
    if (!hs.CreateManualResetEvent(event).ok()) return false;
    overlapped.hEvent = event;
  }
  return true;
}

}  // namespace

CUsbHidDevice::CUsbHidDevice(hid::HidSystem& hidSystem) : m_hs(hidSystem) {}

CUsbHidDevice::~CUsbHidDevice() {
  Close();
  // The registration names the owner, which goes with this link.
  UnregisterNotifications();
}

void CUsbHidDevice::UnregisterNotifications() {
  if (m_hDevNotify != nullptr) {
    m_hs.UnregisterDeviceNotifications(m_hDevNotify);
    m_hDevNotify = nullptr;
  }
}

bool CUsbHidDevice::FindAndOpen() {
  hid::HidSystem& hs = m_hs;
  m_bConnected = false;
  m_hRead = hid::kInvalidHandleValue;
  m_hWrite = hid::kInvalidHandleValue;
  m_lastOpenError = {hid::Status::kNotFound};
  m_bListingFailed = false;

  // Read before the search: a change during it moves the count past this.
  const std::optional<std::uint64_t> changes = hs.InterfaceChanges();
  if (changes && m_emptySearchAt == changes) return false;
  m_emptySearchAt.reset();

  std::vector<std::string> paths;
  if (const hid::Result listed = hs.EnumerateInterfaces(paths); !listed.ok()) {
    m_lastOpenError = listed;
    m_bListingFailed = true;
    return false;
  }

  // An interface that could not be examined may be the lens, not yet ready.
  bool allExamined = true;
  for (const std::string& path : paths) {
    m_strDevicePath = path;
    hid::HANDLE probe = hid::kInvalidHandleValue;
    if (!hs.Open(path, hid::Access::kNone, probe).ok()) {
      allExamined = false;
      continue;
    }
    m_hProbe = probe;

    hid::Attributes attributes;
    const bool examined = hs.GetAttributes(m_hProbe, attributes).ok();
    allExamined = allExamined && examined;
    if (!examined || attributes.vendorId != m_wVendorId || attributes.productId != m_wProductId) {
      hs.CloseHandle(m_hProbe);
      m_hProbe = hid::kInvalidHandleValue;
      continue;
    }

    // The first interface with our ids ends the search even if it will not
    // open: a second lens behind it is never tried.
    hid::HANDLE handle = hid::kInvalidHandleValue;
    const hid::Result readOpen = hs.Open(path, hid::Access::kRead, handle);
    if (readOpen.ok()) m_hRead = handle;
    handle = hid::kInvalidHandleValue;
    const hid::Result writeOpen = hs.Open(path, hid::Access::kWrite, handle);
    if (writeOpen.ok()) m_hWrite = handle;
    m_lastOpenError = readOpen.ok() ? writeOpen : readOpen;
    m_bWriteBusy = false;

    char16_t manufacturer[kStringUnits] = {};
    char16_t product[kStringUnits] = {};
    if (!hs.GetManufacturerString(m_hProbe, manufacturer, sizeof manufacturer).ok()) manufacturer[0] = 0;
    if (!hs.GetProductString(m_hProbe, product, sizeof product).ok()) product[0] = 0;
    hs.CloseHandle(m_hProbe);
    m_hProbe = hid::kInvalidHandleValue;

    m_strManufacturer = hs.ToSingleByteText(manufacturer, kStringUnits);
    m_strProduct = hs.ToSingleByteText(product, kStringUnits);
    break;
  }

  if (m_hRead != hid::kInvalidHandleValue && m_hWrite != hid::kInvalidHandleValue) {
    m_bClosing = false;
    m_bConnected = true;
    return true;
  }
  for (std::atomic<hid::HANDLE>* opened : {&m_hRead, &m_hWrite}) {
    const hid::HANDLE handle = opened->exchange(hid::kInvalidHandleValue);
    if (handle != hid::kInvalidHandleValue) hs.CloseHandle(handle);
  }
  m_bConnected = false;
  if (allExamined && m_lastOpenError.status == hid::Status::kNotFound) m_emptySearchAt = changes;
  return false;
}

std::unique_ptr<std::thread> CUsbHidDevice::StartWorker(unsigned (*proc)(void*)) {
  try {
    return std::make_unique<std::thread>(proc, this);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void CUsbHidDevice::StartWorkers(hid::DeviceChangeListener* owner) {
  // A second set of workers would race the first for the same records.
  if (m_pReadThread || m_pWriteDoneThread) return;
  hid::HidSystem& hs = m_hs;

  // Without both events the workers would have nothing to wait on.
  const bool eventsReady = MakeEvent(hs, m_writeOverlapped) && MakeEvent(hs, m_readOverlapped);
  m_bRunning = eventsReady;
  if (eventsReady) {
    // The write-done worker first, so a write's completion always has a taker
    // by the time the reader can deliver an answer that provokes the next write.
    m_pWriteDoneThread = StartWorker(&WriteDoneThreadProc);
    if (!m_pWriteDoneThread) m_bRunning = false;
    m_pReadThread = StartWorker(&ReadThreadProc);
    if (!m_pReadThread) m_bRunning = false;
  }

  // The registration names the HID class, not this lens, so one serves every
  // later connection.
  if (m_hDevNotify == nullptr && owner != nullptr) {
    hid::HDEVNOTIFY registration = nullptr;
    if (hs.RegisterDeviceNotifications(*owner, registration).ok()) m_hDevNotify = registration;
  }
}

unsigned CUsbHidDevice::ReadThreadProc(void* pParam) {
  auto* self = static_cast<CUsbHidDevice*>(pParam);
  hid::RaiseThreadPriority();
  hid::HidSystem& hs = self->m_hs;
  std::uint8_t* const buffer = self->m_readBuffer;
  const std::size_t size = std::min<std::size_t>(self->m_nInputReportSize, sizeof self->m_readBuffer);
  hid::OVERLAPPED& overlapped = self->m_readOverlapped;

  while (self->m_bRunning) {
    const hid::HANDLE handle = self->m_hRead;
    if (handle == hid::kInvalidHandleValue || !self->m_bConnected) {
      // Only Close gets here, between invalidating the handle and setting the
      // event; waiting instead of polling the flags costs nothing.
      hs.WaitForEvent(overlapped.hEvent);
      continue;
    }
    // A read that fails at once (the lens is gone) leaves the event alone, so
    // the wait below lasts until Close sets it: no busy loop on a dead link.
    (void)hs.ReadFile(handle, buffer, size, overlapped);
    hs.WaitForEvent(overlapped.hEvent);
    std::size_t transferred = 0;
    const hid::Result result = hs.GetOverlappedResult(self->m_hRead, overlapped, transferred, true);
    hs.ResetEvent(overlapped.hEvent);
    if (result.ok() && transferred == size) {
      if (const ReportCallback callback = self->m_pReportCallback) callback(buffer, self->m_pCallbackContext);
    }
  }
  return 0;
}

unsigned CUsbHidDevice::WriteDoneThreadProc(void* pParam) {
  auto* self = static_cast<CUsbHidDevice*>(pParam);
  hid::RaiseThreadPriority();
  hid::HidSystem& hs = self->m_hs;
  hid::OVERLAPPED& overlapped = self->m_writeOverlapped;

  // Close clears the flag, then sets the event: the first pass that starts
  // with the flag clear is the last one, whatever this thread was doing when
  // Close came (waiting, inside a callback, or not yet running at all). The
  // owner relies on that one last call, with no write finished, to learn that
  // the link is closing.
  for (;;) {
    hs.WaitForEvent(overlapped.hEvent);
    hs.ResetEvent(overlapped.hEvent);
    // Read after the reset: a wake-up from Close that comes later stays set
    // for the next pass, one that came earlier finds the flag already clear.
    const bool last = !self->m_bRunning;
    // A write that was accepted may still fail (the lens gone, the system
    // gave up, the handle closed under it): the callback is told how it
    // ended, so a failed write is never taken for one the lens got.
    if (self->m_bWriteOutstanding.exchange(false)) {
      std::size_t transferred = 0;
      const hid::Result result = hs.GetOverlappedResult(hid::kInvalidHandleValue, overlapped, transferred, true);
      const hid::Status ended =
          (result.ok() && transferred != self->m_nWriteLength) ? hid::Status::kFailed : result.status;
      self->m_endedWrite = static_cast<int>(ended);
    } else {
      self->m_endedWrite = -1;
    }
    self->m_bWriteBusy = false;
    if (const WriteDoneCallback callback = self->m_pWriteDoneCallback) callback(self->m_pCallbackContext);
    if (last) break;
  }
  return 0;
}

void CUsbHidDevice::WriteReport(const std::uint8_t* report, std::uint8_t length) {
  if (!m_bConnected || m_bClosing || m_hWrite == hid::kInvalidHandleValue) {
    m_lastWriteStatus = hid::Status::kInvalidHandle;
    return;
  }
  if (m_bWriteBusy.exchange(true)) {  // one record, one write in flight
    m_lastWriteStatus = hid::Status::kBusy;
    return;
  }

  // Marked before the write: its end may wake the worker before WriteFile returns.
  m_nWriteLength = length;
  m_bWriteOutstanding = true;
  const hid::Result result = m_hs.WriteFile(m_hWrite, report, length, m_writeOverlapped);
  m_lastWriteStatus = result.status;
  if (result.status != hid::Status::kOk && result.status != hid::Status::kPending) m_bWriteOutstanding = false;
  // Finished at once: the write-done worker still sees the event. Pending: the
  // worker clears the flag. Failed at once: nothing follows.
  if (result.status != hid::Status::kPending) m_bWriteBusy = false;
}

void CUsbHidDevice::StopWorker(std::atomic<hid::HANDLE>& handle, hid::OVERLAPPED& overlapped,
                               std::unique_ptr<std::thread>& worker) {
  // Closing the handle ends an operation in flight; the event wakes a worker
  // that waits with none. A worker inside a callback only posts window
  // updates, so the join cannot wait on this thread.
  const hid::HANDLE open = handle.exchange(hid::kInvalidHandleValue);
  if (open != hid::kInvalidHandleValue) m_hs.CloseHandle(open);
  if (worker) {
    m_hs.SetEvent(overlapped.hEvent);
    worker->join();
    worker.reset();
  }
}

std::optional<hid::Status> CUsbHidDevice::EndedWrite() const {
  const int ended = m_endedWrite;
  if (ended < 0) return std::nullopt;
  return static_cast<hid::Status>(ended);
}

void CUsbHidDevice::Close() {
  m_bClosing = true;
  m_bRunning = false;
  StopWorker(m_hRead, m_readOverlapped, m_pReadThread);
  StopWorker(m_hWrite, m_writeOverlapped, m_pWriteDoneThread);
  for (hid::OVERLAPPED* overlapped : {&m_readOverlapped, &m_writeOverlapped}) {
    if (overlapped->hEvent != nullptr) {
      m_hs.CloseEvent(overlapped->hEvent);
      overlapped->hEvent = nullptr;
    }
  }
  m_bConnected = false;
}
