#pragma once
// The lenses on the bus, each with an id a user can type: `list` shows the
// ids, `update --lens ID` takes them. An id stays the same while the lens
// stays on the same port, so it still names the lens after a replug and after
// other devices came and went.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid/Hid.h"

namespace cli {

// The ids the update core looks for.
inline constexpr std::uint16_t kLensVendorId = 0x0250;
inline constexpr std::uint16_t kLensProductId = 0x0251;

struct LensEntry {
  std::string id;    // the port path, or one made from the interface path
  std::string path;  // the HID interface path
  std::string manufacturer;  // the USB strings, as the probe reads them ("" when absent)
  std::string product;
  std::string serial;        // the USB serial number ("" when the lens has none or the system cannot tell)
};

// The HID interfaces with the lens's ids, in the system's order. A failure
// of the listing itself is returned.
hid::Result FindLenses(hid::HidSystem& hidSystem, std::vector<LensEntry>& lenses);

// The interface at `path` as FindLenses sees it, with the id of its port
// alone; none when it has not the lens's ids or cannot be asked.
std::optional<LensEntry> ProbeLens(hid::HidSystem& hidSystem, const std::string& path);

// The id of the port the interface's device is plugged into: its port path,
// or one made from the interface path where the system cannot name the port.
std::string LensPortId(const hid::HidSystem& hidSystem, const std::string& path);

// An id from the interface path alone, for a system that cannot name the
// port: the device instance of a Windows interface path
// ("\\?\hid#vid_0250&pid_0251#7&2a3b&0&0000#{...}" gives "7-2a3b-0-0000"),
// else the path's last part ("hidraw3"). Only letters, digits, '.', '-' and
// '_' are kept, so that the id needs no quoting in any shell.
std::string LensIdFromPath(std::string_view path);

// One line per lens: "  usb1-1  KORVANE QD431C DFU  /dev/hidraw0", with
// a column of serial numbers ("serial KV-0042") before the path when a lens
// has one.
std::string LensTable(const std::vector<LensEntry>& lenses);

}  // namespace cli
