#pragma once
// The simulated lenses behind --simulate: a virtual HID bus with lenses in
// their firmware-update mode, paced like full-speed USB, and the HID system
// over it that the update's device link uses in place of USB.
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

 private:
  // The simulated bus's ports: a device keeps its path for life, so the
  // path's number names its port.
  class BenchHidSystem final : public hid::SimHidSystem {
   public:
    using hid::SimHidSystem::SimHidSystem;
    std::string PortPath(const std::string& interfacePath) const override;
  };

  sim::SimBus m_bus;
  BenchHidSystem m_hid{m_bus};
  std::vector<std::shared_ptr<sim::SimLens>> m_lenses;
};

}  // namespace cli
