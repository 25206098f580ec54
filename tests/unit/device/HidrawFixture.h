#pragma once
// A sysfs and /dev tree in a temporary folder, laid out as the kernel lays
// out hidraw nodes of USB devices and of uhid devices, and pseudo-terminals
// standing in for the nodes themselves: like a hidraw node, a pty slave can
// be opened twice, moves bytes both ways, and hangs up (POLLHUP, then EIO or
// end of file) when its other side goes away.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_hid {

class SysfsTree {
 public:
  struct Usb {
    std::uint16_t vendorId = 0x0250;
    std::uint16_t productId = 0x0251;
    std::optional<std::string> manufacturer = "KORVANE";
    std::optional<std::string> product = "QD431C DFU";
    std::optional<std::string> serial;  // none: the device has no serial number string
    std::string bcdDevice = "0105";
    std::string reportDescriptor;  // empty: no report ids
    // The USB device's name in sysfs ("1-2.3": bus 1, port 3 of the hub on
    // port 2, which then sits in between); empty: "1-<n+1>" on the root hub.
    std::string port;
  };

  SysfsTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hidraw-fixture-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    // Readable by everyone, as sysfs and /dev are (mkdtemp makes it private).
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    std::filesystem::create_directories(m_root / "sys" / "devices");
    std::filesystem::create_directories(m_root / "dev");
  }
  ~SysfsTree() {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;

  std::string SysRoot() const { return (m_root / "sys").string(); }
  std::string DevRoot() const { return (m_root / "dev").string(); }
  std::string NodePath(unsigned n) const { return DevRoot() + "/hidraw" + std::to_string(n); }

  // hidrawN of a HID interface on USB port 1-N; the /dev node is a plain file
  // until LinkNode points it somewhere.
  std::string AddUsbHid(unsigned n, const Usb& usb) {
    const std::string port = usb.port.empty() ? "1-" + std::to_string(n + 1) : usb.port;
    // Each hub on the way is a USB device of its own: 1-2 holds 1-2.3.
    std::filesystem::path usbDevice =
        m_root / "sys/devices/pci0000:00/0000:00:14.0" / ("usb" + port.substr(0, port.find('-')));
    for (std::size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
      usbDevice /= port.substr(0, dot);
      Write(usbDevice / "idVendor", "1d6b\n");
    }
    usbDevice /= port;
    Write(usbDevice / "idVendor", Hex4(usb.vendorId) + "\n");
    Write(usbDevice / "idProduct", Hex4(usb.productId) + "\n");
    Write(usbDevice / "bcdDevice", usb.bcdDevice + "\n");
    if (usb.manufacturer) Write(usbDevice / "manufacturer", *usb.manufacturer + "\n");
    if (usb.product) Write(usbDevice / "product", *usb.product + "\n");
    if (usb.serial) Write(usbDevice / "serial", *usb.serial + "\n");
    const auto hid = usbDevice / (port + ":1.0") / HidName(usb.vendorId, usb.productId, n);
    const std::string name = usb.manufacturer.value_or("") + " " + usb.product.value_or("");
    Write(hid / "uevent", Uevent(usb.vendorId, usb.productId, name));
    Write(hid / "report_descriptor", usb.reportDescriptor);
    return AddNode(n, hid);
  }

  // hidrawN of a device with no USB parent, as uhid makes them.
  std::string AddVirtualHid(unsigned n, std::uint16_t vendorId, std::uint16_t productId, const std::string& name) {
    const auto hid = m_root / "sys/devices/virtual/misc/uhid" / HidName(vendorId, productId, n);
    Write(hid / "uevent", Uevent(vendorId, productId, name));
    return AddNode(n, hid);
  }

  void LinkNode(unsigned n, const std::string& target) {
    std::filesystem::remove(NodePath(n));
    std::filesystem::create_symlink(target, NodePath(n));
  }
  void RemoveNode(unsigned n) { std::filesystem::remove(NodePath(n)); }
  void AddClassEntry(const std::string& name) { std::filesystem::create_directories(m_root / "sys/class/hidraw" / name); }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  static std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
  }
  static std::string HidName(std::uint16_t vendorId, std::uint16_t productId, unsigned n) {
    char text[32];
    std::snprintf(text, sizeof text, "0003:%04X:%04X.%04X", vendorId, productId, n + 1);
    return text;
  }
  static std::string Uevent(std::uint16_t vendorId, std::uint16_t productId, const std::string& name) {
    char id[40];
    std::snprintf(id, sizeof id, "0003:%08X:%08X", vendorId, productId);
    return "DRIVER=hid-generic\nHID_ID=" + std::string(id) + "\nHID_NAME=" + name + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n";
  }
  std::string AddNode(unsigned n, const std::filesystem::path& hid) {
    const std::string node = "hidraw" + std::to_string(n);
    const auto classDir = hid / "hidraw" / node;
    Write(classDir / "uevent", "MAJOR=240\nMINOR=" + std::to_string(n) + "\nDEVNAME=" + node + "\n");
    std::filesystem::create_directory_symlink("../..", classDir / "device");
    std::filesystem::create_directories(m_root / "sys/class/hidraw");
    std::filesystem::create_directory_symlink(std::filesystem::relative(classDir, m_root / "sys/class/hidraw"),
                                              m_root / "sys/class/hidraw" / node);
    Write(NodePath(n), "");
    return NodePath(n);
  }

  std::filesystem::path m_root;
};

// A pseudo-terminal in raw mode. With minBytes = 64 the slave turns readable
// only once a whole 64-byte report is there, as a hidraw node delivers them.
class PtyNode {
 public:
  explicit PtyNode(unsigned char minBytes = 64) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) throw std::runtime_error("no pty");
    m_name = ::ptsname(m_master);
    // Holding the slave open keeps its settings and what the master writes early.
    m_slave = ::open(m_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    ::tcgetattr(m_slave, &mode);
    ::cfmakeraw(&mode);
    mode.c_cc[VMIN] = minBytes;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(m_slave, TCSANOW, &mode);
  }
  ~PtyNode() {
    HangUp();
    if (m_slave >= 0) ::close(m_slave);
  }
  PtyNode(const PtyNode&) = delete;
  PtyNode& operator=(const PtyNode&) = delete;

  const std::string& SlavePath() const { return m_name; }
  // The device sends an input report.
  void Send(const std::vector<std::uint8_t>& bytes) {
    if (::write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("pty write failed");
    }
  }
  // What the host wrote, once `size` bytes are there (up to `timeoutMs`).
  std::vector<std::uint8_t> Receive(std::size_t size, int timeoutMs = 5000) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < size) {
      pollfd fd{m_master, POLLIN, 0};
      if (::poll(&fd, 1, timeoutMs) <= 0) break;
      std::uint8_t chunk[256];
      const ssize_t got = ::read(m_master, chunk, std::min(sizeof chunk, size - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }
  bool HostWroteAnything() {
    pollfd fd{m_master, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
  // The device goes away.
  void HangUp() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_name;
};

inline int CountOpenFds() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace testing_hid
