#pragma once
#include <chrono>
#include <functional>

namespace testsupport {

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
// Tests wait on conditions with a deadline, never on a bare sleep. The
// deadline is only a ceiling for what never comes: a loaded machine (a busy
// CI runner, the sanitizers) can take seconds over what takes milliseconds
// on an idle one, and a wait that holds returns at once all the same.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(30),
             const std::function<void()>& pump = {});

}  // namespace testsupport
