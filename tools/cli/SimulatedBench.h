#pragma once
// The simulated lenses behind --simulate: a virtual HID bus with lenses in
// their firmware-update mode, paced like full-speed USB and restarting after
// a successful update as the real lens does, and the HID system over it that
// the update's device link uses in place of USB.
#include <memory>
#include <string>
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
  sim::SimBus& Bus() { return m_bus; }
  const std::vector<std::shared_ptr<sim::SimLens>>& Lenses() const { return m_lenses; }
  // The id `list` gives lens `index` (from 0): "sim-1" for the first.
  static std::string LensId(std::size_t index);
  // Its USB serial number: "SIM-0001" for the first.
  static std::string Serial(std::size_t index);

 private:
  // Numbered as hidraw numbers its nodes: a lens that goes and comes back
  // may get the path another lens had, while its id (its port) stays.
  sim::SimBus m_bus{sim::SimBus::Options{.lowestFreeNodes = true}};
  hid::SimHidSystem m_hid{m_bus};
  std::vector<std::shared_ptr<sim::SimLens>> m_lenses;
};

}  // namespace cli
