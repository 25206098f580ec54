#include "platform/hid/Hid.h"

#include <cerrno>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace hid {

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kPending: return "pending";
    case Status::kNotFound: return "not found";
    case Status::kAccessDenied: return "permission denied";
    case Status::kBusy: return "busy";
    case Status::kInvalidHandle: return "invalid handle";
    case Status::kInvalidArgument: return "invalid argument";
    case Status::kGone: return "device gone";
    case Status::kCancelled: return "cancelled";
    case Status::kFailed: return "failed";
  }
  return "unknown";
}

std::string Describe(const Result& result) {
  std::string text = StatusName(result.status);
  if (result.systemError != 0) text += " (system error " + std::to_string(result.systemError) + ")";
  return text;
}

std::string HidSystem::PortPath(const std::string& /*interfacePath*/) const { return {}; }

Result HidSystem::GetSerialNumberString(HANDLE /*handle*/, char16_t* /*buffer*/, std::size_t /*bufferBytes*/) {
  return {Status::kNotFound};
}

std::string HidSystem::ToSingleByteText(const char16_t* text, std::size_t maxUnits) const {
  std::string out;
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < maxUnits && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += '?';  // a lone surrogate names no character
    } else {
      put(u);
    }
  }
  return out;
}

std::string HidSystem::OpenFailureHint(const Result&) const { return {}; }

// Windows: platform/hid/win32/ThreadPriority.cpp.
#if !defined(_WIN32)
void RaiseThreadPriority() {
#if defined(__linux__)
  // Linux threads have their own nice value. Without privileges a process may
  // lower it only down to 20 - RLIMIT_NICE, which most systems leave at 0.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 40 : limit.rlim_cur;
  const int floor = soft >= 40 ? -20 : 20 - static_cast<int>(soft);
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0 || floor >= current) return;
  (void)::setpriority(PRIO_PROCESS, self, floor);
#endif
}
#endif

}  // namespace hid
