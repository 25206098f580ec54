#include "tools/cli/LinkTap.h"

#include <algorithm>

namespace cli {

LinkTap::LinkTap(hid::HidSystem& inner, std::optional<std::string> onlyPath)
    : ForwardingHidSystem(inner), m_onlyPath(std::move(onlyPath)) {}

hid::Result LinkTap::EnumerateInterfaces(std::vector<std::string>& paths) {
  const hid::Result result = m_inner.EnumerateInterfaces(paths);
  if (result.ok() && m_onlyPath) {
    std::erase_if(paths, [this](const std::string& path) { return path != *m_onlyPath; });
  }
  return result;
}

hid::Result LinkTap::Open(const std::string& path, hid::Access access, hid::HANDLE& handle) {
  if (m_onlyPath && path != *m_onlyPath) return {hid::Status::kNotFound};
  return m_inner.Open(path, access, handle);
}

hid::Result LinkTap::WriteFile(hid::HANDLE handle, const std::uint8_t* data, std::size_t size,
                               hid::OVERLAPPED& overlapped) {
  // Counted before the call: a quick write-done worker may run its pass
  // before WriteFile returns here.
  ++m_writesStarted;
  const hid::Result result = m_inner.WriteFile(handle, data, size, overlapped);
  if (!result.ok() && result.status != hid::Status::kPending) --m_writesStarted;
  return result;
}

}  // namespace cli
