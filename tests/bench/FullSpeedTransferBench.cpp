// Wall time of a 1 MiB image on the simulated full-speed link: each write
// takes 1 ms and an answer comes 1 ms after the write it answers, so a block
// costs 19 + 1 frames and 1024 blocks cannot take less than 20.48 s. The
// figure is the time from the first data report to the finishing report, as
// the lens took them.
//
// The simulated link times its frames from when each write starts, so every
// microsecond between a frame's due time and the next write adds up. Inside a
// block that time splits into the completion's lateness (the simulator's
// timed wake-up plus the wake-up of the write-done worker) and the host's own
// step (build, checksum, write); both are printed, with the bare timed
// wake-up of this machine for comparison.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "BenchRig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024 * 1024;
constexpr double kBoundSeconds = 1024 * 20 * 0.001;
constexpr auto kFrame = std::chrono::milliseconds(1);

// When each pass of the write-done worker began, in order.
std::array<Clock::time_point, 32768> passStarts;
std::atomic<std::size_t> passes{0};

void StampWriteDone(void* context) {
  const std::size_t pass = passes++;
  if (pass < passStarts.size()) passStarts[pass] = Clock::now();
  CUpdateViaCustomHidDlg::OnWriteDone(context);
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// How late a thread wakes from a timed wait of one frame, on this machine.
double TimedWakeLatenessUs() {
  std::mutex mutex;
  std::condition_variable never;
  std::vector<double> late;
  for (int i = 0; i < 1000; ++i) {
    const auto due = Clock::now() + kFrame;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait_until(lock, due, [] { return false; });
    late.push_back(Us(Clock::now() - due));
  }
  return Median(late);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::vector<std::uint8_t> payload = bench::RandomPayload(kPayload);
  std::printf("1 MiB image on the full-speed link; bound %.2f s (1024 blocks x 20 frames of 1 ms)\n",
              kBoundSeconds);
  std::printf("bare timed wake-up of this machine: %.1f us late (median of 1000 one-frame waits)\n",
              TimedWakeLatenessUs());
  std::printf("%4s %13s %13s %8s %15s %16s %11s\n", "run", "data..finish", "start..done", "over",
              "over per frame", "completion late", "host step");
  for (int run = 1; run <= runs; ++run) {
    bench::UpdateRig rig(payload);
    rig.lens->PaceLikeFullSpeedUsb();
    passes = 0;
    rig.dlg->m_device.m_pWriteDoneCallback = &StampWriteDone;
    if (!rig.Prepare()) {
      std::printf("run %d: the lens was not ready\n", run);
      return 1;
    }
    const auto clickedAt = Clock::now();
    if (!rig.Update(std::chrono::seconds(120)) || rig.lens->Payload() != payload) {
      std::printf("run %d: the update did not finish\n", run);
      return 1;
    }
    const auto doneAt = Clock::now();

    // Every write reached the lens, so pass i followed the write the lens recorded as report i.
    const auto received = rig.lens->Received();
    Clock::time_point firstData{}, finish{};
    std::vector<double> late, step;
    for (std::size_t i = 0; i < received.size(); ++i) {
      const auto& r = received[i];
      if (r.body[0] == CMD_DATA && firstData == Clock::time_point{}) firstData = r.time;
      if (r.body[0] == CMD_FINISH) finish = r.time;
      const bool insideBlock = r.body[0] == CMD_DATA && (r.body.U16(2) + 1) % kPacketsPerBlock != 0;
      if (insideBlock && i + 1 < received.size() && i < std::min<std::size_t>(passes, passStarts.size())) {
        late.push_back(Us(passStarts[i] - (r.time + kFrame)));
        step.push_back(Us(received[i + 1].time - passStarts[i]));
      }
    }
    const double data = std::chrono::duration<double>(finish - firstData).count();
    const double whole = std::chrono::duration<double>(doneAt - clickedAt).count();
    const double over = data - kBoundSeconds;
    std::printf("%4d %11.3f s %11.3f s %7.2f%% %12.1f us %13.1f us %8.1f us\n", run, data, whole,
                100.0 * over / kBoundSeconds, over / (1024 * 20) * 1e6, Median(late), Median(step));
  }
  return 0;
}
