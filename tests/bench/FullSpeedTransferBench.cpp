// Wall time of a 1 MiB image on the simulated full-speed link: each write
// takes 1 ms and an answer comes 1 ms after the write it answers, so a block
// costs 19 + 1 frames and 1024 blocks cannot take less than 20.48 s. The
// figure is the time from the first data report to the finishing report, as
// the lens took them; what lies above the bound is the host's doing.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchRig.h"

namespace {

constexpr std::size_t kPayload = 1024 * 1024;
constexpr double kBoundSeconds = 1024 * 20 * 0.001;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::vector<std::uint8_t> payload = bench::RandomPayload(kPayload);
  std::printf("1 MiB image on the full-speed link; bound %.2f s (1024 blocks x 20 frames of 1 ms)\n",
              kBoundSeconds);
  std::printf("%4s %12s %12s %10s %16s\n", "run", "data..finish", "start..done", "over", "per frame over");
  for (int run = 1; run <= runs; ++run) {
    bench::UpdateRig rig(payload);
    rig.lens->PaceLikeFullSpeedUsb();
    if (!rig.Prepare()) {
      std::printf("run %d: the lens was not ready\n", run);
      return 1;
    }
    const auto clickedAt = std::chrono::steady_clock::now();
    if (!rig.Update(std::chrono::seconds(120)) || rig.lens->Payload() != payload) {
      std::printf("run %d: the update did not finish\n", run);
      return 1;
    }
    const auto doneAt = std::chrono::steady_clock::now();
    const auto received = rig.lens->Received();
    sim::SimTime firstData{}, finish{};
    for (const auto& r : received) {
      if (r.body[0] == CMD_DATA && firstData == sim::SimTime{}) firstData = r.time;
      if (r.body[0] == CMD_FINISH) finish = r.time;
    }
    const double data = std::chrono::duration<double>(finish - firstData).count();
    const double whole = std::chrono::duration<double>(doneAt - clickedAt).count();
    const double over = data - kBoundSeconds;
    std::printf("%4d %10.3f s %10.3f s %9.2f%% %13.1f us\n", run, data, whole, 100.0 * over / kBoundSeconds,
                over / (1024 * 20) * 1e6);
  }
  return 0;
}
