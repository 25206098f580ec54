#pragma once
// Runs one planned transfer through the real update core and device link on
// the simulated lens, and judges it.
#include <string>
#include <vector>

#include "soak/FaultPlan.h"

namespace soak {

struct RunResult {
  bool right = false;
  bool falseSuccess = false;  // success said while the lens did not accept exactly the payload
  bool hang = false;          // no verdict at all within the bound
  std::vector<UpdateVerdict> verdicts;  // of the first Start
  bool retried = false;       // a second Start followed a time-out
  std::string problem;        // why the run is not right
  unsigned forcedSettles = 0;
};

// No verdict this long (virtual time) after Start is a hang: the longest
// legitimate wait is a verdict that never comes (10 s) after a late answer.
constexpr unsigned kOutcomeLimitMs = 90000;

RunResult RunTransfer(const Plan& plan);

}  // namespace soak
