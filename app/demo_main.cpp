// vantrel-demo: the real main window on GTK 3 with a simulated lens instead of
// a USB one, so a whole update can be watched without hardware. The lens comes
// on the virtual bus a moment after start and its link is paced like
// full-speed USB; pick the sample image next to this program with Browse.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/sim/SimHidSystem.h"
#include "platform/window/gtk/GtkWindowSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"

namespace {
CUpdateViaCustomHidApp theApp;

// Long enough to see the window say "disconnect" before the lens arrives.
constexpr auto kPlugInAfter = std::chrono::seconds(1);
}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (!afx::GtkWindowSystem::OpenDisplay()) {
    std::fprintf(stderr, "%s: cannot open a display; the demo needs a desktop session.\n", argv[0]);
    return 1;
  }
  const std::filesystem::path sample =
      std::filesystem::absolute(argv[0]).lexically_normal().parent_path() / "sample-QD431C.dfu";
  std::printf("A simulated QD431C lens comes on line in a second.\n"
              "Then press Browse, pick %s and press Start.\n",
              sample.string().c_str());
  std::fflush(stdout);

  afx::GtkWindowSystem windows;
  sim::SimBus bus;
  hid::SimHidSystem hidSystem(bus);
  theApp.UseWindowSystem(windows);
  theApp.SetHidSystem(hidSystem);

  auto lens = std::make_shared<sim::SimLens>();
  lens->PaceLikeFullSpeedUsb();
  // As a lens does: after its verdict it restarts, a moment later it is back with the new version.
  lens->SetAfterUpdate(sim::AfterUpdate::kRestart, std::chrono::milliseconds(800));
  // The bus may be called from any thread; the window's connection poll finds the lens.
  std::thread plugIn([&bus, lens] {
    std::this_thread::sleep_for(kPlugInAfter);
    bus.Plug(lens);
  });

  theApp.SetExecutablePath(argv[0]);
  theApp.InitInstance();

  plugIn.join();
  return 0;
}
