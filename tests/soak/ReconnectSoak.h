#pragma once
// The link opened and closed over and over: plug and unplug cycles, and
// closes while a transfer is under way. Threads and file descriptors must
// come back to where they were.
#include <cstdint>

namespace soak {

struct ReconnectOptions {
  unsigned cycles = 1000;
  unsigned closes = 200;
  std::uint64_t seed = 1;
};

// Prints its figures; returns whether everything came back.
bool RunReconnectSoak(const ReconnectOptions& options);

}  // namespace soak
