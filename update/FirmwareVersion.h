#pragma once
// A firmware version as the lens reports it (high byte major, low byte
// minor), how the device line writes it, and what a lens that came back from
// its update says of it.
#include <cstdint>
#include <string>

// "1.05" for 0x0105, "10.05" for 0x1005: the device line's way.
std::string FirmwareVersionText(std::uint16_t version);

// What the lens ran before a successful update, what it runs once it is back,
// and what the file carried.
struct VersionsAfterUpdate {
  std::uint16_t before = 0;
  std::uint16_t now = 0;
  std::uint16_t expected = 0;
  bool Confirmed() const { return now == expected; }
  friend bool operator==(const VersionsAfterUpdate&, const VersionsAfterUpdate&) = default;
};

// The status line once the lens is back: "Updated successfully. 1.05 -> 10.05",
// or "Updated successfully. 1.05 -> 1.05, not 10.05" when it runs another
// version than the file's.
std::string VersionsAfterUpdateText(const VersionsAfterUpdate& versions);
