#pragma once
#include <chrono>
#include <functional>

namespace testsupport {

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
// Tests wait on conditions with a deadline, never on a bare sleep.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(5),
             const std::function<void()>& pump = {});

}  // namespace testsupport
