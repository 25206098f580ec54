#include "platform/hid/hidraw/HidrawSystem.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace hid {

namespace fs = std::filesystem;

// One open hidraw node (or a probe, which holds no fd: attributes and strings
// come from sysfs). Shared by the handle table and the operation in flight, so
// the fd is closed only after the last poll() on it has returned.
struct HidrawSystem::Node {
  std::string sysfsDevice;  // <sysfs>/class/hidraw/hidrawN/device
  Access access = Access::kNone;
  int fd = -1;
  int wake = -1;  // eventfd, set once when the handle is closed; never drained
  bool numberedReports = false;
  std::atomic<bool> gone{false};
  std::atomic<bool> closed{false};  // the handle was closed: what is in flight ends as cancelled
  // The USB device above the node, looked up once: the ids and each string
  // would otherwise walk the sysfs tree again.
  std::once_flag usbDeviceFound;
  std::optional<std::filesystem::path> usbDevice;

  ~Node() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

struct HidrawSystem::Operation {
  enum class Kind : std::uint8_t { kNone, kRead, kWrite };
  enum class State : std::uint8_t { kQueued, kRunning, kDone };
  Kind kind = Kind::kNone;
  State state = State::kQueued;
  std::shared_ptr<Node> node;
  HANDLE handle = kInvalidHandleValue;
  std::uint8_t* readBuffer = nullptr;
  const std::uint8_t* writeData = nullptr;
  std::size_t size = 0;
  Result result;
  std::size_t transferred = 0;

  bool InFlight() const { return kind != Kind::kNone && state != State::kDone; }
};

// A manual-reset event. A read waits for it in the same poll() as for its
// node, through an eventfd; a wait with no operation waits on `changed`. Both
// are signalled only when a thread waits: the write-done worker sets and
// resets its event once per report with nobody waiting, and that must cost
// no system call.
struct HidrawSystem::Event {
  int fd = -1;
  std::mutex mutex;  // guards the fields below, and `operation` except while it runs
  std::condition_variable finished;  // an operation ended
  std::condition_variable changed;   // the event was set
  bool set = false;
  bool fdReadable = false;  // the eventfd holds a count
  int pollers = 0;          // threads in a poll() that includes the eventfd
  int waiters = 0;          // threads waiting on `changed`
  Operation operation;

  ~Event() {
    if (fd >= 0) ::close(fd);
  }
  // Returns whether `changed` has waiters to wake. The caller wakes them once
  // it has let go of the mutex: woken under it, they would only block on it.
  [[nodiscard]] bool SetLocked() {
    set = true;
    if (pollers > 0) MakeFdReadableLocked();
    return waiters > 0;
  }
  void ResetLocked() {
    set = false;
    if (!fdReadable) return;
    fdReadable = false;
    std::uint64_t value = 0;
    (void)!::read(fd, &value, sizeof value);
  }
  // Before a poll() that includes the eventfd: from here on a set shows there.
  void AddPollerLocked() {
    ++pollers;
    if (set) MakeFdReadableLocked();
  }
  void MakeFdReadableLocked() {
    if (fdReadable) return;
    fdReadable = true;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

namespace {

Result FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return {Status::kAccessDenied, error};
    case ENOENT:
    case ENXIO: return {Status::kNotFound, error};
    case ENODEV:
    case EIO: return {Status::kGone, error};
    case EBUSY: return {Status::kBusy, error};
    default: return {Status::kFailed, error};
  }
}

bool IsGoneErrno(int error) { return error == EIO || error == ENODEV || error == ENXIO || error == EPIPE; }

int PollRetrying(pollfd* fds, nfds_t count) {
  int ready;
  do {
    ready = ::poll(fds, count, -1);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// "hidraw12" -> 12; nullopt for anything else in the class folder.
std::optional<unsigned long> NodeNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "hidraw";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  unsigned long number = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  return number;
}

std::optional<std::string> Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sysfs attribute holds one value and a newline.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::optional<std::string> text = Slurp(path);
  if (text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  }
  return text;
}

std::optional<std::string> UeventField(const std::string& uevent, std::string_view key) {
  std::size_t start = 0;
  while (start < uevent.size()) {
    std::size_t end = uevent.find('\n', start);
    if (end == std::string::npos) end = uevent.size();
    const std::string_view line(uevent.data() + start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Windows puts the report id in front of every report; hidraw does so only for
// devices whose descriptor declares report ids, so the others need it added.
bool DeclaresReportIds(const std::string& descriptor) {
  std::size_t i = 0;
  while (i < descriptor.size()) {
    const auto prefix = static_cast<std::uint8_t>(descriptor[i]);
    if (prefix == 0xFE) {  // long item: size in the next byte, then a tag byte
      if (i + 1 >= descriptor.size()) break;
      i += 3 + static_cast<std::uint8_t>(descriptor[i + 1]);
      continue;
    }
    if ((prefix & 0xFC) == 0x84) return true;  // global item Report ID
    static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
    i += 1 + kSizes[prefix & 0x03];
  }
  return false;
}

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      if (i + length > text.size()) {
        length = 1;
      } else {
        c = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
          const auto next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            c = 0xFFFD;
            length = k;
            break;
          }
          c = (c << 6) | (next & 0x3F);
        }
        if (c > 0x10FFFF) c = 0xFFFD;
      }
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace

HidrawSystem::HidrawSystem() : HidrawSystem(Options{}) {}

HidrawSystem::HidrawSystem(Options options) : m_options(std::move(options)) {}

HidrawSystem::~HidrawSystem() {
  std::lock_guard<std::mutex> lock(m_listenMutex);
  if (m_listener.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(m_stopListening, &one, sizeof one);
    m_listener.join();
  }
  if (m_ueventSocket >= 0) ::close(m_ueventSocket);
  if (m_stopListening >= 0) ::close(m_stopListening);
}

HidrawSystem::Event* HidrawSystem::ToEvent(HEVENT event) { return reinterpret_cast<Event*>(event); }

// ---- Finding interfaces -------------------------------------------------------

Result HidrawSystem::EnumerateInterfaces(std::vector<std::string>& paths) {
  paths.clear();
  std::error_code error;
  fs::directory_iterator it(fs::path(m_options.sysfsRoot) / "class" / "hidraw", error);
  if (error) {
    // No hidraw class folder: the module is not loaded, so there is nothing to find.
    if (error == std::errc::no_such_file_or_directory) return {};
    return {Status::kFailed, error.value()};
  }
  std::vector<std::pair<unsigned long, std::string>> found;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return {Status::kFailed, error.value()};
    const std::string name = it->path().filename().string();
    if (const auto number = NodeNumber(name)) found.emplace_back(*number, name);
  }
  // Directory order is arbitrary; numeric order keeps hidraw10 after hidraw9.
  std::sort(found.begin(), found.end());
  for (const auto& entry : found) paths.push_back(m_options.devRoot + "/" + entry.second);
  return {};
}

std::optional<std::uint64_t> HidrawSystem::InterfaceChanges() {
  // The connection poll searches every 100 ms while no lens is open; with the
  // uevent socket listening, a search that found nothing need not walk sysfs
  // again until a hidraw node comes, goes or changes.
  if (!m_options.kernelUevents || !StartListening().ok() || !m_changesKnown) return std::nullopt;
  return m_interfaceChanges.load();
}

// ---- Handles --------------------------------------------------------------------

Result HidrawSystem::Open(const std::string& path, Access access, HANDLE& handle) {
  const std::string prefix = m_options.devRoot + "/";
  if (!path.starts_with(prefix) || !NodeNumber(std::string_view(path).substr(prefix.size()))) {
    return {Status::kNotFound, ENOENT};
  }
  const std::string name = path.substr(prefix.size());
  const fs::path classEntry = fs::path(m_options.sysfsRoot) / "class" / "hidraw" / name;
  std::error_code error;
  if (!fs::exists(classEntry, error)) return {Status::kNotFound, ENOENT};

  auto node = std::make_shared<Node>();
  node->sysfsDevice = (classEntry / "device").string();
  node->access = access;
  if (access == Access::kNone) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FromErrno(errno);
  } else {
    const int mode = access == Access::kRead ? O_RDONLY : O_WRONLY;
    node->fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (node->fd < 0) return FromErrno(errno);
    node->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (node->wake < 0) return {Status::kFailed, errno};
    const auto descriptor = Slurp(fs::path(node->sysfsDevice) / "report_descriptor");
    node->numberedReports = descriptor && DeclaresReportIds(*descriptor);
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  const std::uintptr_t id = m_nextHandle++;
  m_nodes.emplace(id, std::move(node));
  handle = reinterpret_cast<HANDLE>(id);
  return {};
}

void HidrawSystem::CloseHandle(HANDLE handle) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m_nodes.end()) return;
    node = std::move(it->second);
    m_nodes.erase(it);
  }
  // Wake first; the fd itself closes when the last operation using it lets go.
  node->closed = true;
  if (node->wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(node->wake, &one, sizeof one);
  }
}

std::shared_ptr<HidrawSystem::Node> HidrawSystem::FindNode(HANDLE handle) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_nodes.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == m_nodes.end() ? nullptr : it->second;
}

// ---- Queries ----------------------------------------------------------------------

namespace {

// The USB device above a hidraw node is the first ancestor with an idVendor
// file (its interface, in between, has none). Devices on other buses and
// uhid devices have none.
std::optional<fs::path> UsbDeviceOf(const std::string& sysfsDevice, const std::string& sysfsRoot) {
  std::error_code error;
  const fs::path root = fs::canonical(sysfsRoot, error);
  if (error) return std::nullopt;
  fs::path dir = fs::canonical(sysfsDevice, error);
  if (error) return std::nullopt;
  const std::string within = root.string() + "/";
  while (dir.string().starts_with(within)) {
    if (fs::exists(dir / "idVendor", error)) return dir;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace

const std::optional<fs::path>& HidrawSystem::UsbDeviceOfNode(Node& node) const {
  std::call_once(node.usbDeviceFound, [&] { node.usbDevice = UsbDeviceOf(node.sysfsDevice, m_options.sysfsRoot); });
  return node.usbDevice;
}

Result HidrawSystem::GetAttributes(HANDLE handle, Attributes& attributes) {
  const std::shared_ptr<Node> node = FindNode(handle);
  if (!node) return {Status::kInvalidHandle};
  const auto uevent = Slurp(fs::path(node->sysfsDevice) / "uevent");
  if (!uevent) return {Status::kFailed, errno};
  const auto id = UeventField(*uevent, "HID_ID");  // bus:vendor:product, in hex
  unsigned bus = 0, vendor = 0, product = 0;
  if (!id || std::sscanf(id->c_str(), "%x:%x:%x", &bus, &vendor, &product) != 3) return {Status::kFailed};
  attributes.vendorId = static_cast<std::uint16_t>(vendor);
  attributes.productId = static_cast<std::uint16_t>(product);
  attributes.versionNumber = 0;
  if (const auto& usb = UsbDeviceOfNode(*node)) {
    if (const auto bcd = ReadAttribute(*usb / "bcdDevice")) {
      attributes.versionNumber = static_cast<std::uint16_t>(std::strtoul(bcd->c_str(), nullptr, 16));
    }
  }
  return {};
}

Result HidrawSystem::QueryString(HANDLE handle, const char* usbAttribute, bool hidNameFallback,
                                 char16_t* buffer, std::size_t bufferBytes) {
  const std::shared_ptr<Node> node = FindNode(handle);
  if (!node) return {Status::kInvalidHandle};
  if (bufferBytes < sizeof(char16_t)) return {Status::kInvalidArgument};

  std::optional<std::string> text;
  if (const auto& usb = UsbDeviceOfNode(*node)) {
    text = ReadAttribute(*usb / usbAttribute);  // absent when the device has no such string
  } else if (hidNameFallback) {
    if (const auto uevent = Slurp(fs::path(node->sysfsDevice) / "uevent")) text = UeventField(*uevent, "HID_NAME");
  }
  if (!text) return {Status::kNotFound};

  const std::u16string wide = Utf16FromUtf8(*text);
  const std::size_t units = std::min(wide.size(), bufferBytes / sizeof(char16_t) - 1);
  std::copy_n(wide.begin(), units, buffer);
  buffer[units] = 0;
  return {};
}

Result HidrawSystem::GetManufacturerString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  return QueryString(handle, "manufacturer", false, buffer, bufferBytes);
}

// Off USB there is no product string descriptor; HID_NAME is what the bus driver named it.
Result HidrawSystem::GetProductString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  return QueryString(handle, "product", true, buffer, bufferBytes);
}

// The USB device's serial number string; a device without one has no such file.
Result HidrawSystem::GetSerialNumberString(HANDLE handle, char16_t* buffer, std::size_t bufferBytes) {
  return QueryString(handle, "serial", false, buffer, bufferBytes);
}

// ---- Overlapped I/O ---------------------------------------------------------------

Result HidrawSystem::ReadFile(HANDLE handle, std::uint8_t* buffer, std::size_t size, OVERLAPPED& overlapped) {
  if (overlapped.hEvent == nullptr || buffer == nullptr) return {Status::kInvalidArgument};
  std::shared_ptr<Node> node = FindNode(handle);
  if (!node) return {Status::kInvalidHandle};
  if (node->access != Access::kRead) return {Status::kAccessDenied};
  if (size < (node->numberedReports ? 1u : 2u)) return {Status::kInvalidArgument};
  // A node that hung up stays hung up: failing at once keeps the reader from
  // polling it again and again.
  if (node->gone) return {Status::kGone, EIO};

  Event& event = *ToEvent(overlapped.hEvent);
  std::lock_guard<std::mutex> lock(event.mutex);
  if (event.operation.InFlight()) return {Status::kBusy};
  Operation& op = event.operation;
  op = Operation{};
  op.kind = Operation::Kind::kRead;
  op.node = std::move(node);
  op.handle = handle;
  op.readBuffer = buffer;
  op.size = size;
  return {Status::kPending};
}

Result HidrawSystem::WriteFile(HANDLE handle, const std::uint8_t* data, std::size_t size,
                               OVERLAPPED& overlapped) {
  if (overlapped.hEvent == nullptr || data == nullptr || size == 0) return {Status::kInvalidArgument};
  std::shared_ptr<Node> node = FindNode(handle);
  if (!node) return {Status::kInvalidHandle};
  if (node->access != Access::kWrite) return {Status::kAccessDenied};
  if (node->gone) return {Status::kGone, EIO};

  Event& event = *ToEvent(overlapped.hEvent);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    if (event.operation.InFlight()) return {Status::kBusy};
    Operation& op = event.operation;
    op = Operation{};
    op.kind = Operation::Kind::kWrite;
    op.node = std::move(node);
    op.handle = handle;
    op.writeData = data;
    op.size = size;
    // Setting the event hands the write to the thread waiting on it, which
    // finishes it before its wait returns.
    wake = event.SetLocked();
  }
  if (wake) event.changed.notify_all();
  return {Status::kPending};
}

// Runs a read until it ends; returns false, with the read still in flight,
// when `wakeOnEvent` and the event was set first.
bool HidrawSystem::RunRead(Event& event, Operation& op, bool wakeOnEvent) {
  Node& node = *op.node;
  // Without report ids the node delivers the bare report: it lands behind a
  // report id byte of 0, as on Windows.
  const std::size_t skip = node.numberedReports ? 0 : 1;
  for (;;) {
    pollfd fds[3] = {{node.fd, POLLIN, 0}, {node.wake, POLLIN, 0}, {event.fd, POLLIN, 0}};
    if (PollRetrying(fds, wakeOnEvent ? 3 : 2) < 0) {
      op.result = {Status::kFailed, errno};
      return true;
    }
    if (fds[1].revents != 0) {
      op.result = {Status::kCancelled};
      return true;
    }
    // POLLHUP/POLLERR: the device was unplugged. Queued reports are of no use
    // from a lens that is gone, so this wins over POLLIN.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      node.gone = true;
      op.result = {Status::kGone};
      return true;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t got = ::read(node.fd, op.readBuffer + skip, op.size - skip);
      if (got > 0) {
        if (skip) op.readBuffer[0] = 0;
        op.transferred = static_cast<std::size_t>(got) + skip;
        op.result = {};
        return true;
      }
      const int error = got < 0 ? errno : EIO;  // end of file: nothing will ever come
      if (error == EAGAIN || error == EINTR) continue;
      if (IsGoneErrno(error)) node.gone = true;
      op.result = FromErrno(error);
      return true;
    }
    if (fds[2].revents != 0) return false;
  }
}

void HidrawSystem::RunWrite(Operation& op) {
  Node& node = *op.node;
  // The write is tried first and polled for only when the node is full: a
  // report is one system call. A node that hung up fails the write itself.
  for (;;) {
    if (node.closed) {
      op.result = {Status::kCancelled};
      return;
    }
    // hidraw takes the report id first; 0 for devices without numbered
    // reports, which the caller's report already carries. The call blocks
    // until the report went out (or the kernel gave up on it).
    const ssize_t put = ::write(node.fd, op.writeData, op.size);
    if (put >= 0) {
      op.transferred = static_cast<std::size_t>(put);
      op.result = static_cast<std::size_t>(put) == op.size ? Result{} : Result{Status::kFailed};
      return;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) {
      if (IsGoneErrno(error)) node.gone = true;
      op.result = FromErrno(error);
      return;
    }
    pollfd fds[2] = {{node.fd, POLLOUT, 0}, {node.wake, POLLIN, 0}};
    if (PollRetrying(fds, 2) < 0) {
      op.result = {Status::kFailed, errno};
      return;
    }
    if (fds[1].revents != 0) {
      op.result = {Status::kCancelled};
      return;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      node.gone = true;
      op.result = {Status::kGone};
      return;
    }
  }
}

Result HidrawSystem::GetOverlappedResult(HANDLE handle, OVERLAPPED& overlapped, std::size_t& transferred,
                                         bool wait) {
  transferred = 0;
  if (overlapped.hEvent == nullptr) return {Status::kInvalidArgument};
  Event& event = *ToEvent(overlapped.hEvent);
  std::unique_lock<std::mutex> lock(event.mutex);
  Operation& op = event.operation;
  if (op.kind == Operation::Kind::kNone) return {Status::kInvalidArgument};
  if (handle != kInvalidHandleValue && handle != op.handle) return {Status::kInvalidHandle};
  while (op.state != Operation::State::kDone) {
    if (!wait) return {Status::kPending};
    if (op.state == Operation::State::kRunning) {
      event.finished.wait(lock);
      continue;
    }
    op.state = Operation::State::kRunning;
    lock.unlock();
    if (op.kind == Operation::Kind::kRead) {
      RunRead(event, op, false);
    } else {
      RunWrite(op);
    }
    lock.lock();
    op.state = Operation::State::kDone;
    op.node.reset();
    if (event.SetLocked()) event.changed.notify_all();
    event.finished.notify_all();
  }
  transferred = op.transferred;
  const Result result = op.result;
  op = Operation{};
  return result;
}

// ---- Events -----------------------------------------------------------------------

Result HidrawSystem::CreateManualResetEvent(HEVENT& event) {
  auto created = std::make_unique<Event>();
  created->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (created->fd < 0) return {Status::kFailed, errno};
  event = reinterpret_cast<HEVENT>(created.release());
  return {};
}

void HidrawSystem::SetEvent(HEVENT event) {
  if (event == nullptr) return;
  Event& e = *ToEvent(event);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    wake = e.SetLocked();
  }
  if (wake) e.changed.notify_all();
}

void HidrawSystem::ResetEvent(HEVENT event) {
  if (event == nullptr) return;
  Event& e = *ToEvent(event);
  std::lock_guard<std::mutex> lock(e.mutex);
  e.ResetLocked();
}

Result HidrawSystem::WaitForEvent(HEVENT event) {
  if (event == nullptr) return {Status::kInvalidArgument};
  Event& e = *ToEvent(event);
  std::unique_lock<std::mutex> lock(e.mutex);
  for (;;) {
    Operation& op = e.operation;
    if (op.kind != Operation::Kind::kNone && op.state == Operation::State::kQueued) {
      op.state = Operation::State::kRunning;
      const bool read = op.kind == Operation::Kind::kRead;
      if (read) e.AddPollerLocked();
      lock.unlock();
      bool ended = true;
      if (read) {
        ended = RunRead(e, op, true);
      } else {
        RunWrite(op);
      }
      lock.lock();
      if (read) --e.pollers;
      if (ended) {
        op.state = Operation::State::kDone;
        op.node.reset();
        if (e.SetLocked()) e.changed.notify_all();
      } else {
        op.state = Operation::State::kQueued;
      }
      e.finished.notify_all();
    }
    if (e.set) return {};
    // WriteFile and SetEvent both set the event, so this wakes for a queued
    // operation too.
    ++e.waiters;
    e.changed.wait(lock);
    --e.waiters;
  }
}

void HidrawSystem::CloseEvent(HEVENT event) { delete ToEvent(event); }

// ---- Notifications ----------------------------------------------------------------

Result HidrawSystem::RegisterDeviceNotifications(DeviceChangeListener& listener, HDEVNOTIFY& registration) {
  if (m_options.kernelUevents) {
    if (const Result started = StartListening(); !started.ok()) return started;
  }
  std::lock_guard<std::mutex> lock(m_listenersMutex);
  const std::uintptr_t id = m_nextRegistration++;
  m_listeners.emplace(id, &listener);
  registration = reinterpret_cast<HDEVNOTIFY>(id);
  return {};
}

void HidrawSystem::UnregisterDeviceNotifications(HDEVNOTIFY registration) {
  std::lock_guard<std::mutex> lock(m_listenersMutex);
  m_listeners.erase(reinterpret_cast<std::uintptr_t>(registration));
}

Result HidrawSystem::StartListening() {
  std::lock_guard<std::mutex> lock(m_listenMutex);
  if (m_listener.joinable()) return {};
  const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (sock < 0) return {Status::kFailed, errno};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own uevents (udev re-broadcasts on group 2)
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(sock);
    return {Status::kFailed, error};
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int error = errno;
    ::close(sock);
    return {Status::kFailed, error};
  }
  m_ueventSocket = sock;
  m_stopListening = stop;
  // Bound: from here on every hidraw uevent is queued on the socket.
  m_changesKnown = true;
  try {
    m_listener = std::thread(&HidrawSystem::ListenLoop, this);
  } catch (const std::exception&) {
    ::close(sock);
    ::close(stop);
    m_ueventSocket = m_stopListening = -1;
    m_changesKnown = false;
    return {Status::kFailed};
  }
  return {};
}

void HidrawSystem::ListenLoop() {
  // However the loop ends, nobody counts the changes any more.
  struct Unknown {
    std::atomic<bool>& known;
    ~Unknown() { known = false; }
  } unknown{m_changesKnown};
  // A uevent is at most a few kilobytes (the kernel's own buffer is 2 KiB).
  std::vector<char> buffer(16384);
  for (;;) {
    pollfd fds[2] = {{m_ueventSocket, POLLIN, 0}, {m_stopListening, POLLIN, 0}};
    if (PollRetrying(fds, 2) < 0) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_nl sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(m_ueventSocket, &message, MSG_DONTWAIT);
    if (got < 0) {
      // ENOBUFS: uevents were lost while we were busy; nothing to do but go
      // on. Anything else would only repeat: stop rather than spin.
      if (errno == ENOBUFS) ++m_interfaceChanges;  // whatever was lost may have been a lens
      if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
      return;
    }
    if (got == 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
    if (sender.nl_pid != 0) continue;  // only the kernel speaks for devices
    DeliverUevent(buffer.data(), static_cast<std::size_t>(got));
  }
}

void HidrawSystem::DeliverUevent(const char* message, std::size_t size) {
  const std::string_view all(message, size);
  if (all.starts_with("libudev")) return;  // udev's re-broadcast format, not the kernel's

  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return;
  const std::size_t at = parts[0].find('@');
  if (at == std::string_view::npos) return;
  std::string_view action = parts[0].substr(0, at);
  const std::string_view devpath = parts[0].substr(at + 1);
  std::string_view subsystem, devname;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.starts_with("ACTION=")) action = part.substr(7);
    if (part.starts_with("SUBSYSTEM=")) subsystem = part.substr(10);
    if (part.starts_with("DEVNAME=")) devname = part.substr(8);
  }
  if (subsystem != "hidraw") return;
  ++m_interfaceChanges;
  DeviceChange change{};
  if (action == "add") {
    change = DeviceChange::kArrival;
  } else if (action == "remove") {
    change = DeviceChange::kRemoval;
  } else {
    return;
  }
  // DEVNAME is relative to /dev ("hidraw3"); the node name ends the devpath too.
  std::string_view name = devname.empty() ? devpath : devname;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (!NodeNumber(name)) return;
  const std::string path = m_options.devRoot + "/" + std::string(name);

  std::lock_guard<std::mutex> lock(m_listenersMutex);
  for (const auto& entry : m_listeners) entry.second->OnHidDeviceChange(change, path);
}

std::string HidrawSystem::PortPath(const std::string& interfacePath) const {
  const std::string prefix = m_options.devRoot + "/";
  if (!interfacePath.starts_with(prefix)) return {};
  const std::string name = interfacePath.substr(prefix.size());
  if (!NodeNumber(name)) return {};
  const fs::path device = fs::path(m_options.sysfsRoot) / "class" / "hidraw" / name / "device";
  const auto usb = UsbDeviceOf(device.string(), m_options.sysfsRoot);
  if (!usb) return {};
  // The kernel names a USB device after its place in the tree ("1-2.3": bus
  // 1, port 2 of the root hub, port 3 of the hub there); the name of a root
  // hub itself is "usb1".
  const std::string usbName = usb->filename().string();
  return usbName.starts_with("usb") ? usbName : "usb" + usbName;
}

std::string HidrawSystem::OpenFailureHint(const Result& result) const {
  if (result.status != Status::kAccessDenied) return {};
  for (const std::string& rule : m_options.udevRuleFiles) {
    std::error_code error;
    if (!std::filesystem::exists(rule, error)) continue;
    // The rule is in place: the node belongs to the user at the seat and to
    // group plugdev, so a user elsewhere (over SSH, say) needs the group.
    return "The udev rule " + rule +
           " lets the user at the seat and the group plugdev open the lens. Log in at the seat, or join the "
           "group: 'sudo usermod -aG plugdev $USER', then log in again. If the rule came after the lens, run "
           "'sudo udevadm control --reload' and unplug the lens and plug it in again.";
  }
  return "This user may not open the lens's hidraw node: install the udev rule with 'sudo cp 70-vantrel-lens.rules "
         "/etc/udev/rules.d/' (from res/linux/ of the source) and 'sudo udevadm control --reload', then unplug the "
         "lens and plug it in again.";
}

}  // namespace hid
