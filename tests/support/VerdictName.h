#pragma once
// A verdict's short name, for the soak's and the fuzzer's findings.
#include "update/LensUpdateView.h"

namespace testsupport {

inline const char* VerdictName(UpdateVerdict verdict) {
  switch (verdict) {
    case UpdateVerdict::kSuccess: return "success";
    case UpdateVerdict::kFailure: return "FAIL";
    case UpdateVerdict::kTimeOut: return "time out";
    case UpdateVerdict::kUnknown: return "unknown";
    case UpdateVerdict::kCancelled: return "cancelled";
  }
  return "?";
}

}  // namespace testsupport
