#pragma once
// Firmware payloads for tests.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// A payload that differs from block to block and from byte to byte.
inline std::vector<std::uint8_t> PayloadOf(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace testsupport
