// Wall time of a 1 MiB image on the simulated full-speed link. The link runs
// on the bus's fixed schedule of 1 ms frames: a write goes out at the next
// frame boundary and an answer comes in the frame after its write, so a
// block costs 19 + 1 frames and 1024 blocks cannot take less than 20.48 s.
// The figure is the time from the first data report to the finishing report,
// as the lens took them.
//
// The host loses nothing as long as it writes the next report within the
// frame; a frame is lost each time it does not. The program counts the lost
// frames (inside a block, or after an answer) and splits the host's reaction
// inside a block into the completion's lateness (the simulator's timed
// wake-up plus the wake-up of the write-done worker) and the host's own step
// (build, checksum, write); after an answer, the time from the answer's frame
// to the next report covers the reader's wake-up and the step. The bare timed
// wake-up of this machine is printed for comparison.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRig.h"
#include "platform/hid/ForwardingHidSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024 * 1024;
constexpr long kBoundFrames = 1024 * 20;
constexpr double kBoundSeconds = kBoundFrames * 0.001;
constexpr auto kFrame = std::chrono::milliseconds(1);

// When each pass of the write-done worker began, in order.
std::array<Clock::time_point, 32768> passStarts;
std::atomic<std::size_t> passes{0};

// A pass of the write-done worker that ends a write begins by asking how it
// ended, on the write record and with no handle; the reader names its handle.
class PassStamps final : public hid::ForwardingHidSystem {
 public:
  using ForwardingHidSystem::ForwardingHidSystem;
  hid::Result GetOverlappedResult(hid::HANDLE handle, hid::OVERLAPPED& record, std::size_t& transferred,
                                  bool wait) override {
    if (handle == hid::kInvalidHandleValue) {
      const std::size_t pass = passes++;
      if (pass < passStarts.size()) passStarts[pass] = Clock::now();
    }
    return ForwardingHidSystem::GetOverlappedResult(handle, record, transferred, wait);
  }
};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// How late a thread wakes from timed waits of one frame, on this machine:
// the median, the 99th percentile and the share of waits a whole frame late.
void PrintTimedWakeLateness(const char* when) {
  std::mutex mutex;
  std::condition_variable never;
  std::vector<double> late;
  for (int i = 0; i < 2000; ++i) {
    const auto due = Clock::now() + kFrame;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait_until(lock, due, [] { return false; });
    late.push_back(Us(Clock::now() - due));
  }
  const auto frameLate = std::count_if(late.begin(), late.end(), [](double us) { return us >= 1000; });
  std::printf("bare timed wake-up %s: median %.1f us late, p99 %.0f us, %.2f%% a frame late or more"
              " (2000 one-frame waits)\n",
              when, Median(late), Percentile(late, 0.99), 100.0 * static_cast<double>(frameLate) / 2000);
}

// The machine's processor time so far (all cores, in clock ticks), where
// /proc/stat tells it; zero elsewhere. The busy share of a run is mostly
// other programs: this one sleeps nearly all the time.
struct CpuTimes {
  long long busy = 0, total = 0, steal = 0;
};

CpuTimes ReadCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  CpuTimes times;
  if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu") {
    times.busy = user + nice + system + irq + softirq + steal;
    times.total = times.busy + idle + iowait;
    times.steal = steal;
  }
  return times;
}

// True for the reports the lens answers in a transfer: the start report and
// the last data report of every block.
bool Answered(const sim::ReceivedReport& r) {
  return r.body[0] == CMD_START ||
         (r.body[0] == CMD_DATA && (r.body.U16(2) + 1) % kPacketsPerBlock == 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::vector<std::uint8_t> payload = bench::RandomPayload(kPayload);
  std::printf("1 MiB image on the full-speed link; bound %.2f s (1024 blocks x 20 frames of 1 ms)\n",
              kBoundSeconds);
  PrintTimedWakeLateness("before");
  std::printf("%4s %13s %13s %7s %19s %16s %10s %14s %17s %17s %13s\n", "run", "data..finish", "start..done",
              "over", "frames lost", "completion late", "host step", "answer..next",
              "reaction p99/max", "lost: late/step", "cpu busy");
  for (int run = 1; run <= runs; ++run) {
    passes = 0;
    bench::UpdateRig rig(payload, [](hid::HidSystem& inner) { return std::make_unique<PassStamps>(inner); });
    rig.lens->PaceLikeFullSpeedUsb();
    if (!rig.Prepare()) {
      std::printf("run %d: the lens was not ready\n", run);
      return 1;
    }
    const CpuTimes cpuBefore = ReadCpuTimes();
    const auto clickedAt = Clock::now();
    if (!rig.Update(std::chrono::seconds(120)) || rig.lens->Payload() != payload) {
      std::printf("run %d: the update did not finish\n", run);
      return 1;
    }
    const auto doneAt = Clock::now();
    const CpuTimes cpuAfter = ReadCpuTimes();

    // Frames are counted from the bus's epoch; the host never has two writes
    // in flight, so report i went out at the boundary that ends its frame.
    const auto epoch = rig.bus.Epoch();
    const auto frameOf = [&](Clock::time_point t) { return static_cast<long>((t - epoch) / kFrame); };
    const auto boundaryAfter = [&](Clock::time_point t) { return epoch + (frameOf(t) + 1) * kFrame; };

    // Every write reached the lens, so pass i followed the write the lens recorded as report i.
    const auto received = rig.lens->Received();
    std::size_t first = received.size(), finish = received.size();
    for (std::size_t i = 0; i < received.size(); ++i) {
      if (received[i].body[0] == CMD_DATA && first == received.size()) first = i;
      if (received[i].body[0] == CMD_FINISH) finish = i;
    }
    if (first >= finish || finish == received.size()) {
      std::printf("run %d: no data reports or no finishing report\n", run);
      return 1;
    }
    long lostInBlock = 0, lostAfterAnswer = 0;
    std::vector<double> late, step, afterAnswer, reaction, lostLate, lostStep;
    for (std::size_t i = first; i < finish; ++i) {
      const auto& r = received[i];
      const auto& next = received[i + 1];
      const bool answered = Answered(r);
      const long slip = frameOf(next.time) - frameOf(r.time) - (answered ? 2 : 1);
      (answered ? lostAfterAnswer : lostInBlock) += std::max(0L, slip);
      const auto due = boundaryAfter(r.time) + (answered ? kFrame : Clock::duration::zero());
      reaction.push_back(Us(next.time - due));
      if (answered) {
        afterAnswer.push_back(Us(next.time - due));
      } else if (i < std::min<std::size_t>(passes, passStarts.size())) {
        late.push_back(Us(passStarts[i] - due));
        step.push_back(Us(next.time - passStarts[i]));
        if (slip > 0) {
          lostLate.push_back(late.back());
          lostStep.push_back(step.back());
        }
      }
    }
    const double data = std::chrono::duration<double>(received[finish].time - received[first].time).count();
    const double whole = std::chrono::duration<double>(doneAt - clickedAt).count();
    const long lost = frameOf(received[finish].time) - frameOf(received[first].time) - kBoundFrames;
    char lostText[64];
    std::snprintf(lostText, sizeof lostText, "%ld (%ld + %ld)", lost, lostInBlock, lostAfterAnswer);
    char reactionText[64];
    std::snprintf(reactionText, sizeof reactionText, "%.0f/%.0f us", Percentile(reaction, 0.99),
                  *std::max_element(reaction.begin(), reaction.end()));
    char lostSplit[64];
    std::snprintf(lostSplit, sizeof lostSplit, "%.0f/%.1f us", Median(lostLate), Median(lostStep));
    const double ticks = static_cast<double>(std::max(1LL, cpuAfter.total - cpuBefore.total));
    char cpuText[64];
    std::snprintf(cpuText, sizeof cpuText, "%.0f%% (%.1f%%)",
                  100.0 * static_cast<double>(cpuAfter.busy - cpuBefore.busy) / ticks,
                  100.0 * static_cast<double>(cpuAfter.steal - cpuBefore.steal) / ticks);
    std::printf("%4d %11.3f s %11.3f s %6.2f%% %19s %13.1f us %7.1f us %11.1f us %17s %17s %13s\n", run, data,
                whole, 100.0 * (data - kBoundSeconds) / kBoundSeconds, lostText, Median(late), Median(step),
                Median(afterAnswer), reactionText, lostSplit, cpuText);
  }
  PrintTimedWakeLateness("after");
  return 0;
}
