#include "tools/cli/LinkTap.h"

#include <algorithm>
#include <charconv>

#include "tools/cli/Lenses.h"

namespace cli {

LinkTap::LinkTap(hid::HidSystem& inner, std::optional<std::string> onlyLens)
    : ForwardingHidSystem(inner), m_filtered(onlyLens.has_value()), m_port(onlyLens.value_or("")) {
  // An id never has a colon but for the number FindLenses gives a device's later lens interfaces.
  if (const std::size_t colon = m_port.rfind(':'); colon != std::string::npos) {
    const char* digits = m_port.data() + colon + 1;
    const char* end = m_port.data() + m_port.size();
    unsigned ordinal = 0;
    if (const auto parsed = std::from_chars(digits, end, ordinal); parsed.ptr == end && parsed.ec == std::errc() && ordinal > 1) {
      m_ordinal = ordinal;
      m_port.resize(colon);
    }
  }
}

bool LinkTap::OnLensPort(const std::string& path) const {
  return !m_port.empty() && LensPortId(m_inner, path) == m_port;
}

hid::Result LinkTap::EnumerateInterfaces(std::vector<std::string>& paths) {
  const hid::Result result = m_inner.EnumerateInterfaces(paths);
  if (!result.ok() || !m_filtered) return result;
  std::erase_if(paths, [this](const std::string& path) { return !OnLensPort(path); });
  // The lens interfaces on the port before the one named go, and whatever
  // stands between them: the update opens the first lens it is shown.
  for (unsigned before = m_ordinal - 1; before > 0 && !paths.empty(); paths.erase(paths.begin())) {
    if (ProbeLens(m_inner, paths.front())) --before;
  }
  return result;
}

hid::Result LinkTap::Open(const std::string& path, hid::Access access, hid::HANDLE& handle) {
  if (m_filtered && !OnLensPort(path)) return {hid::Status::kNotFound};
  return m_inner.Open(path, access, handle);
}

}  // namespace cli
