#pragma once
// A HID system in front of the real one (hidraw, Win32, or the simulated bus)
// that passes every call through and can hide every interface but one lens's:
// the update core always opens the first lens it finds, so a job that is to
// update one particular lens sees that one alone.
//
// The lens is named by its id, the port it is plugged into, not by its path:
// hidraw gives a new node the lowest free number, so two lenses that go and
// come back in the other order swap paths, and a job held to a path would
// reopen the other lens and resume its transfer there.
#include <optional>
#include <string>

#include "platform/hid/ForwardingHidSystem.h"

namespace cli {

class LinkTap : public hid::ForwardingHidSystem {
 public:
  // With `onlyLens`, the update sees the interface that `list` gives this id,
  // wherever its node is now; with an empty id, none.
  LinkTap(hid::HidSystem& inner, std::optional<std::string> onlyLens);

  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override;
  // Removals of hidden interfaces pass too: the update ignores paths it has not opened.

 private:
  bool OnLensPort(const std::string& path) const;

  const bool m_filtered;
  std::string m_port;      // the lens's id without the ":2" of a second lens interface
  unsigned m_ordinal = 1;  // which lens interface on that port, in the system's order
};

}  // namespace cli
