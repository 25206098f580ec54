// Include order matters: Hid.h comes before <windows.h>, which would turn
// names such as INVALID_HANDLE_VALUE into macros. Below the Windows includes
// the bare spellings are the system's; the layer's types are written hid::.
#include "platform/hid/win32/Win32HidSystem.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {
const hid::HANDLE kClosed = hid::kInvalidHandleValue;
}  // namespace

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbt.h>

#include "platform/hid/win32/SystemDlls.h"

namespace {

// One event of the layer: the system event and the OVERLAPPED record the
// system fills while the operation runs.
struct Event {
  ::HANDLE event = nullptr;
  ::OVERLAPPED overlapped{};
  ::HANDLE file = INVALID_HANDLE_VALUE;  // the handle the operation started on
  // An operation was issued and its outcome not yet taken; the issuing thread
  // and the one that takes the outcome both use it.
  std::atomic<bool> started{false};
};

// INVALID_HANDLE_VALUE casts to HANDLE, which inside namespace hid means the layer's handle.
::HANDLE const kNoHandle = INVALID_HANDLE_VALUE;

Event* ToEvent(hid::HEVENT event) { return reinterpret_cast<Event*>(event); }
::HANDLE ToWin(hid::HANDLE handle) { return reinterpret_cast<::HANDLE>(handle); }

hid::Result LastError() { return hid::Win32HidSystem::FromSystemError(::GetLastError()); }

// Starts an overlapped read or write on the event's record.
template <class Start>
hid::Result StartOperation(hid::HANDLE handle, hid::OVERLAPPED& record, Start start) {
  Event* e = ToEvent(record.hEvent);
  if (!e) return {hid::Status::kInvalidArgument};
  if (handle == kClosed || handle == nullptr) return {hid::Status::kInvalidHandle};
  e->overlapped = ::OVERLAPPED{};
  e->overlapped.Offset = record.Offset;
  e->overlapped.OffsetHigh = record.OffsetHigh;
  e->overlapped.hEvent = e->event;
  e->file = ToWin(handle);
  // Marked before the call: the operation may end, and its event wake another
  // thread that takes the outcome, before the call returns here.
  e->started = true;
  // Finished at once; the system has set the event all the same.
  if (start(e->file, &e->overlapped)) return {hid::Status::kOk};
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) return {hid::Status::kPending};
  e->started = false;
  return hid::Win32HidSystem::FromSystemError(error);
}

}  // namespace

namespace hid {

Result Win32HidSystem::FromSystemError(unsigned long error) {
  const int code = static_cast<int>(error);
  switch (error) {
    case ERROR_SUCCESS: return {Status::kFailed, 0};
    case ERROR_IO_PENDING:
    case ERROR_IO_INCOMPLETE: return {Status::kPending, code};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_ITEMS: return {Status::kNotFound, code};
    case ERROR_ACCESS_DENIED: return {Status::kAccessDenied, code};
    case ERROR_SHARING_VIOLATION: return {Status::kBusy, code};
    case ERROR_INVALID_HANDLE: return {Status::kInvalidHandle, code};
    case ERROR_INVALID_PARAMETER: return {Status::kInvalidArgument, code};
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST: return {Status::kGone, code};
    case ERROR_OPERATION_ABORTED: return {Status::kCancelled, code};
    default: return {Status::kFailed, code};
  }
}

Win32HidSystem::Win32HidSystem(const SystemDllNames& names) : m_dlls(std::make_unique<SystemDlls>(names)) {}

Result Win32HidSystem::Unavailable() const {
  return {Status::kFailed, static_cast<int>(m_dlls->Error())};
}

Result Win32HidSystem::EnumerateInterfaces(std::vector<std::string>& paths) {
  paths.clear();
  if (!m_dlls->Loaded()) return Unavailable();
  const SystemDlls& dll = *m_dlls;
  ::GUID hidClass{};
  dll.GetHidGuid(&hidClass);
  HDEVINFO list = dll.GetClassDevs(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == kNoHandle) return LastError();

  Result result;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Fails once the list is exhausted.
    if (!dll.EnumDeviceInterfaces(list, nullptr, &hidClass, index, &data)) break;

    DWORD required = 0;
    dll.GetDeviceInterfaceDetail(list, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(required));
    if (!detail) {
      result = {Status::kFailed, ERROR_NOT_ENOUGH_MEMORY};
      paths.clear();
      break;
    }
    // The size of the fixed part, not of the buffer: the system checks it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (dll.GetDeviceInterfaceDetail(list, &data, detail, required, nullptr, nullptr)) {
      paths.emplace_back(detail->DevicePath);
    }
    std::free(detail);
  }
  dll.DestroyDeviceInfoList(list);
  return result;
}

Result Win32HidSystem::Open(const std::string& path, Access access, HANDLE& handle) {
  DWORD desired = 0;  // a probe: the attribute and string queries need no access
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (access != Access::kNone) {
    desired = access == Access::kRead ? GENERIC_READ : GENERIC_WRITE;
    flags |= FILE_FLAG_OVERLAPPED;
  }
  ::HANDLE opened = ::CreateFileA(path.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  flags, nullptr);
  if (opened == kNoHandle) return LastError();
  handle = reinterpret_cast<HANDLE>(opened);
  return {};
}

void Win32HidSystem::CloseHandle(HANDLE handle) {
  // Closing the handle also ends its pending reads and writes (ERROR_OPERATION_ABORTED).
  if (handle != kClosed && handle != nullptr) ::CloseHandle(ToWin(handle));
}

Result Win32HidSystem::GetAttributes(HANDLE handle, Attributes& attributes) {
  if (!m_dlls->Loaded()) return Unavailable();
  HIDD_ATTRIBUTES system{};
  system.Size = sizeof system;
  if (!m_dlls->GetAttributes(ToWin(handle), &system)) return LastError();
  attributes.vendorId = system.VendorID;
  attributes.productId = system.ProductID;
  attributes.versionNumber = system.VersionNumber;
  return {};
}

namespace {

template <class Query>
Result QueryString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes, Query query) {
  if (!buffer || bufferBytes < sizeof(char16_t)) return {Status::kInvalidArgument};
  if (!query(ToWin(handle), buffer, static_cast<ULONG>(bufferBytes))) return LastError();
  buffer[bufferBytes / sizeof(char16_t) - 1] = 0;  // a string that fills the buffer still ends
  return {};
}

}  // namespace

Result Win32HidSystem::GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  if (!m_dlls->Loaded()) return Unavailable();
  return QueryString(handle, buffer, bufferBytes, m_dlls->GetManufacturerString);
}

Result Win32HidSystem::GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  if (!m_dlls->Loaded()) return Unavailable();
  return QueryString(handle, buffer, bufferBytes, m_dlls->GetProductString);
}

Result Win32HidSystem::GetSerialNumberString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  if (!m_dlls->Loaded()) return Unavailable();
  return QueryString(handle, buffer, bufferBytes, m_dlls->GetSerialNumberString);
}

Result Win32HidSystem::ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) {
  return StartOperation(handle, overlapped, [&](::HANDLE file, ::OVERLAPPED* record) {
    return ::ReadFile(file, buffer, static_cast<DWORD>(size), nullptr, record) != FALSE;
  });
}

Result Win32HidSystem::WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size, OVERLAPPED& overlapped) {
  return StartOperation(handle, overlapped, [&](::HANDLE file, ::OVERLAPPED* record) {
    return ::WriteFile(file, data, static_cast<DWORD>(size), nullptr, record) != FALSE;
  });
}

Result Win32HidSystem::GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred,
                                           bool wait) {
  transferred = 0;
  Event* e = ToEvent(overlapped.hEvent);
  if (!e || !e->started) return {Status::kInvalidArgument};
  // With an event in the record the system waits on the event, not on the
  // file, so a handle closed in the meantime does no harm here.
  DWORD count = 0;
  if (::GetOverlappedResult(ToWin(handle), &e->overlapped, &count, wait ? TRUE : FALSE)) {
    e->started = false;
    transferred = count;
    return {};
  }
  const Result failed = LastError();
  if (failed.status != Status::kPending) e->started = false;
  return failed;
}

Result Win32HidSystem::CreateManualResetEvent(HEVENT& event) {
  auto* e = new Event;
  e->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!e->event) {
    const Result failed = LastError();
    delete e;
    return failed;
  }
  event = reinterpret_cast<HEVENT>(e);
  return {};
}

void Win32HidSystem::SetEvent(HEVENT event) {
  if (Event* e = ToEvent(event)) ::SetEvent(e->event);
}

void Win32HidSystem::ResetEvent(HEVENT event) {
  if (Event* e = ToEvent(event)) ::ResetEvent(e->event);
}

Result Win32HidSystem::WaitForEvent(HEVENT event) {
  Event* e = ToEvent(event);
  if (!e) return {Status::kInvalidArgument};
  if (::WaitForSingleObject(e->event, INFINITE) != WAIT_OBJECT_0) return LastError();
  return {};
}

void Win32HidSystem::CloseEvent(HEVENT event) {
  Event* e = ToEvent(event);
  if (!e) return;
  if (e->started && !HasOverlappedIoCompleted(&e->overlapped)) {
    // The system still writes into the record until the operation ends:
    // cancel it and give it a moment before the memory goes.
    ::CancelIoEx(e->file, &e->overlapped);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!HasOverlappedIoCompleted(&e->overlapped) && std::chrono::steady_clock::now() < deadline) {
      ::WaitForSingleObject(e->event, 10);
    }
    // One that never ends keeps its record: a small leak beats a write into freed memory.
    if (!HasOverlappedIoCompleted(&e->overlapped)) return;
  }
  ::CloseHandle(e->event);
  delete e;
}

// ---- Notifications ----------------------------------------------------------------

Win32HidSystem::~Win32HidSystem() {
  if (m_notifier.joinable()) {
    ::PostMessageA(static_cast<::HWND>(m_notifyWindow), WM_CLOSE, 0, 0);
    m_notifier.join();
  }
}

namespace {

LRESULT CALLBACK NotificationProc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) &&
      lParam != 0) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    auto* self = reinterpret_cast<hid::Win32HidSystem*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* info = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
      self->Deliver(wParam == DBT_DEVICEARRIVAL ? hid::DeviceChange::kArrival : hid::DeviceChange::kRemoval,
                    info->dbcc_name);
    }
    return TRUE;
  }
  if (message == WM_CLOSE) {
    ::DestroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

void Win32HidSystem::Deliver(hid::DeviceChange change, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_listenersMutex);
  for (const auto& entry : m_listeners) entry.second->OnHidDeviceChange(change, path);
}

void Win32HidSystem::NotificationLoop() {
  // The window belongs to this thread: its messages are pumped here, and
  // nowhere near the program's own windows.
  static const char kClass[] = "VantrelHidNotifications";
  WNDCLASSA wc{};
  wc.lpfnWndProc = &NotificationProc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = kClass;
  ::RegisterClassA(&wc);  // fails harmlessly when a second system registers it again
  ::HWND window = ::CreateWindowExA(0, kClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ::HDEVNOTIFY registration = nullptr;
  if (window) {
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The filter names the HID interface class, so one registration serves every later connection.
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    m_dlls->GetHidGuid(&filter.dbcc_classguid);
    registration = ::RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_notifyWindow = window;
    m_notifyRegistration = registration;
    m_notifierStart = window && registration ? hid::Result{} : LastError();
    if (!(window && registration) && m_notifierStart.ok()) m_notifierStart = {hid::Status::kFailed};
    m_notifierUp = true;
  }
  m_notifierReady.notify_all();
  if (!window) return;
  MSG msg;
  while (::GetMessageA(&msg, nullptr, 0, 0) > 0) ::DispatchMessageA(&msg);
  if (registration) ::UnregisterDeviceNotification(registration);
}

Result Win32HidSystem::StartNotificationWindow() {
  if (!m_dlls->Loaded()) return Unavailable();
  std::unique_lock<std::mutex> lock(m_windowMutex);
  if (!m_notifier.joinable()) {
    m_notifier = std::thread([this] { NotificationLoop(); });
    m_notifierReady.wait(lock, [this] { return m_notifierUp; });
  }
  return m_notifierStart;
}

Result Win32HidSystem::RegisterDeviceNotifications(DeviceChangeListener& listener, HDEVNOTIFY& registration) {
  if (const Result started = StartNotificationWindow(); !started.ok()) return started;
  std::lock_guard<std::mutex> lock(m_listenersMutex);
  const std::uintptr_t id = m_nextRegistration++;
  m_listeners.emplace(id, &listener);
  registration = reinterpret_cast<HDEVNOTIFY>(id);
  return {};
}

void Win32HidSystem::UnregisterDeviceNotifications(HDEVNOTIFY registration) {
  std::lock_guard<std::mutex> lock(m_listenersMutex);
  m_listeners.erase(reinterpret_cast<std::uintptr_t>(registration));
}

std::string Win32HidSystem::ToSingleByteText(const char16_t* text, std::size_t maxUnits) const {
  std::size_t units = 0;
  while (units < maxUnits && text[units] != 0) ++units;
  if (units == 0) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text);
  const int length = static_cast<int>(units);
  const int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_THREAD_ACP, 0, wide, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string Win32HidSystem::OpenFailureHint(const Result& result) const {
  if (!m_dlls->Loaded() && result == Unavailable()) {
    return "Windows' HID support could not be loaded from the system folder (" + m_dlls->Missing() +
           "), so no lens can be listed or opened: check the Windows installation.";
  }
  if (result.status != Status::kBusy) return {};
  return "Another program has the lens open: close it, then unplug the lens and plug it in again.";
}

}  // namespace hid
