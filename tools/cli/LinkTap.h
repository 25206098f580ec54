#pragma once
// A HID system in front of the real one (hidraw, Win32, or the simulated bus)
// that passes every call through, counts the output reports that set off, and
// can hide every interface but one: the update core always opens the first
// lens it finds, so a job that is to update one particular lens sees that one
// alone.
#include <atomic>
#include <optional>
#include <string>

#include "platform/hid/ForwardingHidSystem.h"

namespace cli {

class LinkTap : public hid::ForwardingHidSystem {
 public:
  LinkTap(hid::HidSystem& inner, std::optional<std::string> onlyPath);

  // Writes the system accepted (finished at once or pending): each one gets
  // a pass of the write-done worker.
  std::size_t WritesStarted() const { return m_writesStarted; }

  hid::Result EnumerateInterfaces(std::vector<std::string>& paths) override;
  hid::Result Open(const std::string& path, hid::Access access, hid::HANDLE& handle) override;
  hid::Result WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                        hid::OVERLAPPED& overlapped) override;
  // Removals of hidden interfaces pass too: the update ignores paths it has not opened.

 private:
  const std::optional<std::string> m_onlyPath;
  std::atomic<std::size_t> m_writesStarted{0};
};

}  // namespace cli
