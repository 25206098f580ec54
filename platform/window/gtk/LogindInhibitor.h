#pragma once
// A block inhibitor lock on shutdown and sleep from logind, on the system
// bus: logind keeps the lock while the file descriptor it hands out is open,
// and desktops show `who` and `why` when someone tries to shut down.
#include <memory>
#include <string>

#include "platform/window/Backend.h"

namespace afx {

// The request goes out without blocking the caller's thread; its answer comes
// through the thread's GLib main context, which the caller runs (GTK does).
// A hold that goes before the answer closes the descriptor when it comes. No
// system bus, or no logind on it: no lock, and no error.
std::unique_ptr<SessionEndHold> InhibitShutdownAndSleep(const std::string& who, const std::string& why);

}  // namespace afx
