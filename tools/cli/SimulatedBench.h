#pragma once
// The simulated lenses behind --simulate: a virtual HID bus with lenses in
// their firmware-update mode, paced like full-speed USB, and the HID system
// over it that the update's device link uses in place of USB.
#include <memory>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "tools/cli/Options.h"

namespace cli {

class SimulatedBench {
 public:
  explicit SimulatedBench(const SimulateSetup& setup);

  hid::HidSystem& Hid() { return m_hid; }
  const std::vector<std::shared_ptr<sim::SimLens>>& Lenses() const { return m_lenses; }

 private:
  sim::SimBus m_bus;
  hid::SimHidSystem m_hid{m_bus};
  std::vector<std::shared_ptr<sim::SimLens>> m_lenses;
};

}  // namespace cli
