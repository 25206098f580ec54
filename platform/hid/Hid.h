#pragma once
// The HID layer: what the device link needs from the system to find the lens,
// open it, exchange reports with it and hear that it went away. The calls
// follow SetupAPI, the HID library and overlapped file I/O one for one, so the
// Windows backend is a thin translation; hidraw/ and sim/ emulate the same
// behaviour. Nothing here includes an OS header.
//
// Every call returns its own result: there is no "last error" another thread
// could overwrite between the failing call and the look at it. Where a Win32
// name is a macro in <windows.h> (CreateEvent, RegisterDeviceNotification)
// the call is named differently, so the Windows backend can include both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hid {

// Opaque handles; a backend decides what stands behind them.
struct HANDLE__;
using HANDLE = HANDLE__*;  // an open HID interface
struct HEVENT__;
using HEVENT = HEVENT__*;  // a manual-reset event
struct HDEVNOTIFY__;
using HDEVNOTIFY = HDEVNOTIFY__*;  // a window's registration for device notifications

inline HANDLE const kInvalidHandleValue = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

enum class Status : std::uint8_t {
  kOk,
  kPending,          // the operation goes on; its event is set once it has finished
  kNotFound,         // no such interface, or it has no such property
  kAccessDenied,     // the user may not open it
  kBusy,             // held exclusively elsewhere, or an operation is already in flight on the record
  kInvalidHandle,    // closed or never opened
  kInvalidArgument,  // a record without an event, a size of zero, nothing in flight
  kGone,             // the device was unplugged
  kCancelled,        // its handle was closed while the operation was in flight
  kFailed,           // anything else; `systemError` says more when the system gave a reason
};

struct Result {
  Status status = Status::kOk;
  int systemError = 0;  // errno or GetLastError(), when there is one

  bool ok() const { return status == Status::kOk; }
  friend bool operator==(const Result&, const Result&) = default;
};

// "permission denied (system error 13)" and the like, for people, not for code.
std::string Describe(const Result& result);
const char* StatusName(Status status);

enum class Access : std::uint8_t {
  kNone,   // attribute and string queries only (a probe); needs no permission on the node
  kRead,   // input reports
  kWrite,  // output reports
};

struct Attributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t versionNumber = 0;
};

// Room for the longest USB string descriptor (126 UTF-16 units) and its terminator.
constexpr std::size_t kStringBufferBytes = 260;

// The record of one read or write in flight. The backend keeps what it needs
// for the operation with the record's event, so one event serves one record.
struct OVERLAPPED {
  std::uint32_t Offset = 0;
  std::uint32_t OffsetHigh = 0;
  HEVENT hEvent = nullptr;
};

enum class DeviceChange : std::uint8_t {
  kArrival,  // a HID interface came
  kRemoval,  // a HID interface went away
};

// Hears HID interfaces come and go. Called on a thread of the HID system's
// own, never inside a call of the listener's owner into the system; it must
// return promptly and must not call back into the HID system (an owner that
// acts on the news hands it to its own thread).
class DeviceChangeListener {
 public:
  virtual void OnHidDeviceChange(DeviceChange change, const std::string& interfacePath) = 0;

 protected:
  ~DeviceChangeListener() = default;
};

class HidSystem {
 public:
  virtual ~HidSystem() = default;

  // ---- Finding interfaces (SetupDiGetClassDevs, SetupDiEnumDeviceInterfaces,
  // SetupDiGetDeviceInterfaceDetail, SetupDiDestroyDeviceInfoList) ----
  // Paths of the HID interfaces present, in an order that stays the same while
  // the same devices stay plugged in. An interface whose path cannot be read is
  // left out; a failure that stops the whole listing is returned.
  virtual Result EnumerateInterfaces(std::vector<std::string>& paths) = 0;
  // A count that moves whenever a HID interface may have come, gone or
  // changed; none where the system cannot tell. While it stays, a search that
  // found no lens would find none again.
  virtual std::optional<std::uint64_t> InterfaceChanges() { return std::nullopt; }

  // ---- Handles (CreateFile, CloseHandle) ----
  // Read and write handles do overlapped I/O. Opening fails with kBusy while
  // another program holds the device exclusively, with kAccessDenied when the
  // user lacks permission.
  virtual Result Open(const std::string& path, Access access, HANDLE& handle) = 0;
  // Also ends an operation in flight on the handle (it finishes as kCancelled).
  // Closing kInvalidHandleValue or an unknown handle does nothing.
  virtual void CloseHandle(HANDLE handle) = 0;

  // ---- Queries through any handle, a probe included (HidD_GetAttributes,
  // HidD_GetManufacturerString, HidD_GetProductString,
  // HidD_GetSerialNumberString) ----
  virtual Result GetAttributes(HANDLE handle, Attributes& attributes) = 0;
  // Writes a zero-terminated UTF-16 string of at most bufferBytes / 2 units,
  // terminator included.
  virtual Result GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) = 0;
  virtual Result GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) = 0;
  // HidD_GetSerialNumberString: the device's USB serial number string, the
  // same way. kNotFound when the device has none, and from a backend that
  // cannot tell (the default).
  virtual Result GetSerialNumberString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes);

  // ---- Overlapped I/O (ReadFile, WriteFile, GetOverlappedResult) ----
  // One input report, report id first. kPending: the read goes on and its end
  // (a report, an error, the handle closed) sets the record's event. Any other
  // failure happened at once and leaves the event alone.
  virtual Result ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) = 0;
  // One output report, report id first; the bytes must stay unchanged until the
  // write has finished. kOk: finished at once; kPending: finishes later. Both set
  // the record's event when the write has finished. Any other failure happened
  // at once and leaves the event alone.
  virtual Result WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size, OVERLAPPED& overlapped) = 0;
  // The outcome of the operation on the record, and forgets it. With `wait`,
  // waits for an unfinished one; without, returns kPending for it. `handle` is
  // the one the operation started on, or kInvalidHandleValue once it was closed.
  virtual Result GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred,
                                     bool wait) = 0;

  // ---- Events (CreateEvent, SetEvent, ResetEvent, WaitForSingleObject, CloseHandle) ----
  // Manual reset, initially not set.
  virtual Result CreateManualResetEvent(HEVENT& event) = 0;
  virtual void SetEvent(HEVENT event) = 0;
  virtual void ResetEvent(HEVENT event) = 0;
  // Waits without a time limit until the event is set. Backends without
  // asynchronous I/O move the record's operation on inside this wait.
  virtual Result WaitForEvent(HEVENT event) = 0;
  // Forgets an operation still in flight on the event's record.
  virtual void CloseEvent(HEVENT event) = 0;

  // ---- Notifications (RegisterDeviceNotification for the HID interface class) ----
  // From now on the listener hears of every HID interface that comes or goes,
  // named by its path as EnumerateInterfaces names it. Once Unregister has
  // returned, no call of the listener is running or follows.
  virtual Result RegisterDeviceNotifications(DeviceChangeListener& listener, HDEVNOTIFY& registration) = 0;
  virtual void UnregisterDeviceNotifications(HDEVNOTIFY registration) = 0;

  // ---- Text ----
  // The device's UTF-16 string (up to its terminator or maxUnits) as the tool's
  // single-byte text. The default gives UTF-8, the code page of Linux
  // desktops; the Windows backend converts to the thread's ANSI code page.
  virtual std::string ToSingleByteText(const char16_t* text, std::size_t maxUnits) const;

  // What a user can do about a failed open, in one sentence; empty when there
  // is nothing useful to say.
  virtual std::string OpenFailureHint(const Result& result) const;

  // ---- Where a device is plugged in ----
  // A name for the port the interface's device is plugged into ("usb1-2.3"
  // on Linux): the same while the device stays on that port, whatever order
  // devices were plugged in, and different on another port. Empty when the
  // system cannot tell (a device with no USB parent, an unknown path).
  virtual std::string PortPath(const std::string& interfacePath) const;
};

// Raises the calling thread's priority as far as the system grants an
// unprivileged process; does nothing when it grants nothing.
void RaiseThreadPriority();

}  // namespace hid
