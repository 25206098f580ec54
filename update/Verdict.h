#pragma once
// How a transfer ends: the transfer machine decides it, and a view is told of
// it (update/LensUpdateView.h).
#include <cstdint>

enum class UpdateVerdict : std::uint8_t {
  kSuccess,  // "Updated successfully."
  kFailure,  // "Updated FAIL."
  kTimeOut,  // "Time out."
  kUnknown,  // the lens went away or stayed silent after the finishing report
  kCancelled,  // the owner stopped the update before the lens had the whole image
};

// The status text for kUnknown: the lens may or may not hold the new firmware.
inline constexpr const char* kOutcomeUnknownText = "Outcome unknown: check the lens.";
// The status text for kCancelled.
inline constexpr const char* kCancelledText = "Stopped: update the lens again.";
// How long the lens has to give its verdict once the finishing report is out.
inline constexpr unsigned kVerdictTimeLimitMs = 10000;
