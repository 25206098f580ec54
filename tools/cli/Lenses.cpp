#include "tools/cli/Lenses.h"

#include <algorithm>
#include <map>

namespace cli {

namespace {

std::string Sanitised(std::string_view text) {
  std::string id;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    id += kept ? c : '-';
  }
  return id;
}

enum class ProbedString { kManufacturer, kProduct, kSerial };

std::string ProbeString(hid::HidSystem& hs, hid::HANDLE probe, ProbedString which) {
  char16_t text[hid::kStringBufferBytes / 2] = {};
  hid::Result got;
  switch (which) {
    case ProbedString::kManufacturer: got = hs.GetManufacturerString(probe, text, sizeof text); break;
    case ProbedString::kProduct: got = hs.GetProductString(probe, text, sizeof text); break;
    case ProbedString::kSerial: got = hs.GetSerialNumberString(probe, text, sizeof text); break;
  }
  return got.ok() ? hs.ToSingleByteText(text, std::size(text)) : std::string();
}

}  // namespace

std::string LensIdFromPath(std::string_view path) {
  // A Windows interface path: class#hardware ids#instance#interface class.
  if (const std::size_t first = path.find('#'); first != std::string_view::npos) {
    const std::size_t second = path.find('#', first + 1);
    if (second != std::string_view::npos) {
      const std::size_t third = path.find('#', second + 1);
      return Sanitised(path.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
    }
  }
  const std::size_t slash = path.find_last_of("/\\");
  return Sanitised(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string LensPortId(const hid::HidSystem& hs, const std::string& path) {
  std::string id = hs.PortPath(path);
  return id.empty() ? LensIdFromPath(path) : id;
}

std::optional<LensEntry> ProbeLens(hid::HidSystem& hs, const std::string& path) {
  hid::HANDLE probe = hid::kInvalidHandleValue;
  if (!hs.Open(path, hid::Access::kNone, probe).ok()) return std::nullopt;
  hid::Attributes attributes;
  const bool lens = hs.GetAttributes(probe, attributes).ok() && attributes.vendorId == kLensVendorId &&
                    attributes.productId == kLensProductId;
  std::optional<LensEntry> entry;
  if (lens) {
    entry.emplace();
    entry->path = path;
    entry->manufacturer = ProbeString(hs, probe, ProbedString::kManufacturer);
    entry->product = ProbeString(hs, probe, ProbedString::kProduct);
    // Where the lens has one; an id stays its port's all the same.
    entry->serial = ProbeString(hs, probe, ProbedString::kSerial);
    entry->id = LensPortId(hs, path);
  }
  hs.CloseHandle(probe);
  return entry;
}

hid::Result FindLenses(hid::HidSystem& hs, std::vector<LensEntry>& lenses) {
  lenses.clear();
  std::vector<std::string> paths;
  const hid::Result listing = hs.EnumerateInterfaces(paths);
  if (!listing.ok()) return listing;
  for (const std::string& path : paths) {
    if (std::optional<LensEntry> lens = ProbeLens(hs, path)) lenses.push_back(std::move(*lens));
  }
  // Two interfaces of one device share its port: the second and later get a
  // number, in the system's order, which keeps them stable too.
  std::map<std::string, unsigned> seen;
  for (LensEntry& lens : lenses) {
    const unsigned count = ++seen[lens.id];
    if (count > 1) {
      lens.id += ':';
      lens.id += std::to_string(count);
    }
  }
  return listing;
}

std::string LensTable(const std::vector<LensEntry>& lenses) {
  std::size_t idWidth = 0, nameWidth = 0;
  const auto name = [](const LensEntry& lens) {
    std::string text = lens.manufacturer;
    if (!text.empty() && !lens.product.empty()) text += " ";
    return text + lens.product;
  };
  const auto serial = [](const LensEntry& lens) {
    return lens.serial.empty() ? std::string() : "serial " + lens.serial;
  };
  std::size_t serialWidth = 0;
  for (const LensEntry& lens : lenses) {
    idWidth = std::max(idWidth, lens.id.size());
    nameWidth = std::max(nameWidth, name(lens).size());
    serialWidth = std::max(serialWidth, serial(lens).size());
  }
  std::string table;
  for (const LensEntry& lens : lenses) {
    std::string line = "  " + lens.id;
    line.append(idWidth - lens.id.size() + 2, ' ');
    const std::string shown = name(lens);
    line += shown;
    line.append(nameWidth - shown.size() + 2, ' ');
    if (serialWidth > 0) {
      const std::string number = serial(lens);
      line += number;
      line.append(serialWidth - number.size() + 2, ' ');
    }
    table += line + lens.path + "\n";
  }
  return table;
}

}  // namespace cli
