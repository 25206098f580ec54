// Several lenses updated at once by vantrel-flash's update command, in one
// process: 1, 2, 4 and 8 simulated lenses, each on its own link paced like
// full-speed USB, each sent a 1 MiB image (`update --all --match-model`).
// One lens alone cannot take less than 20.48 s (1024 blocks x 20 frames of
// 1 ms); lenses on their own links could all be done in that time.
//
// For each count the program prints the wall time of the whole command
// (opening the lenses, identifying them, the transfers, the verdicts) and its
// ratio to one lens, and where that time went: the slowest and the median
// lens's transfer (first data report to finishing report, as the lens took
// them), the frames lost against the bound in the slowest, the processor
// time the process used (user + system) as a share of one core, how often
// and how long the process was held off the processor (a watching thread's
// 1 ms waits that woke a frame late or more, and their lateness summed), and
// the share of the machine's two cores busy meanwhile (from /proc/stat, most
// of it other programs).
//
//   bench_several_lenses [RUNS] [COUNT...]     (default: 1 run of 1 2 4 8)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/SimLens.h"
#include "tools/cli/Commands.h"
#include "tools/cli/SimulatedBench.h"
#include "update/FirmwarePacker.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kPayload = 1024 * 1024;
constexpr long kBoundFrames = 1024 * 20;
constexpr double kBoundSeconds = kBoundFrames * 0.001;
constexpr auto kFrame = std::chrono::milliseconds(1);

std::vector<std::uint8_t> RandomPayload(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::string ModelOf(const sim::SimLens& lens) {
  std::string product;
  for (const char16_t c : lens.Identity().product) product += static_cast<char>(c);
  return product.substr(0, product.find(" DFU"));
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CpuTimes {
  long long busy = 0, total = 0;
};

CpuTimes MachineCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  CpuTimes times;
  if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu") {
    times.busy = user + nice + system + irq + softirq + steal;
    times.total = times.busy + idle + iowait;
  }
  return times;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// Meanwhile a thread of its own waits 1 ms again and again and counts the
// waits that ended a whole frame late or more: the times this process was
// held off the processor, which is what costs a link its frames.
class StallWatch {
 public:
  StallWatch()
      : m_thread([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto due = Clock::now() + kFrame;
            std::this_thread::sleep_until(due);
            const auto late = Clock::now() - due;
            if (late >= kFrame) {
              ++m_stalls;
              m_lost += late;
            }
          }
        }) {}
  // Call once the watched run is over.
  std::pair<long, double> Stop() {
    m_thread.request_stop();
    m_thread.join();
    return {m_stalls, std::chrono::duration<double>(m_lost).count()};
  }

 private:
  long m_stalls = 0;
  Clock::duration m_lost{};
  std::jthread m_thread;
};

struct Result {
  bool ok = false;
  double wall = 0;
  double slowest = 0, median = 0;  // data..finish of the lenses
  long lostFrames = 0;             // in the slowest lens
  double processCores = 0;         // process cpu time / wall
  double machineBusy = 0;          // share of all cores
  long stalls = 0;                 // 1 ms waits that woke a frame late or more
  double stalled = 0;              // their lateness, summed
};

Result RunOnce(unsigned lenses, const fs::path& dir, std::vector<std::vector<std::uint8_t>>& payloads) {
  cli::SimulatedBench bench({.lenses = lenses});
  cli::UpdateSettings settings;
  settings.all = true;
  settings.matchModel = true;
  settings.progress = cli::ProgressStyle::kLines;
  // The transfers are measured, not the lenses' restarts after them.
  settings.confirmSeconds.reset();
  std::vector<std::string> models;
  for (const auto& lens : bench.Lenses()) {
    const std::string model = ModelOf(*lens);
    if (std::find(models.begin(), models.end(), model) != models.end()) continue;
    models.push_back(model);
    const fs::path file = dir / (model + ".dfu");
    if (!fs::exists(file)) {
      payloads.push_back(RandomPayload(kPayload, static_cast<unsigned>(payloads.size() + 1)));
      const std::vector<std::uint8_t> image = PackFirmwareImage("0.3", model, "10.05", payloads.back());
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    settings.files.push_back(file.string());
  }

  std::ostringstream out, err;
  Result result;
  const CpuTimes machineBefore = MachineCpuTimes();
  const double cpuBefore = ProcessCpuSeconds();
  StallWatch watch;
  const auto started = Clock::now();
  const int exit = cli::RunUpdate(bench.Hid(), settings, out, err);
  result.wall = std::chrono::duration<double>(Clock::now() - started).count();
  std::tie(result.stalls, result.stalled) = watch.Stop();
  result.processCores = (ProcessCpuSeconds() - cpuBefore) / result.wall;
  const CpuTimes machineAfter = MachineCpuTimes();
  result.machineBusy = static_cast<double>(machineAfter.busy - machineBefore.busy) /
                       static_cast<double>(std::max(1LL, machineAfter.total - machineBefore.total));
  if (exit != 0) {
    std::printf("%u lenses: exit code %d\n%s%s", lenses, exit, out.str().c_str(), err.str().c_str());
    return result;
  }

  std::vector<double> transfers;
  for (const auto& lens : bench.Lenses()) {
    const auto received = lens->Received();
    const auto first = std::find_if(received.begin(), received.end(),
                                    [](const sim::ReceivedReport& r) { return r.body[0] == CMD_DATA; });
    const auto finish = std::find_if(received.begin(), received.end(),
                                     [](const sim::ReceivedReport& r) { return r.body[0] == CMD_FINISH; });
    if (first == received.end() || finish == received.end() || lens->Payload().size() != kPayload) {
      std::printf("%u lenses: a lens did not get its whole image\n", lenses);
      return result;
    }
    const double seconds = std::chrono::duration<double>(finish->time - first->time).count();
    if (seconds > result.slowest) {
      result.lostFrames = static_cast<long>((finish->time - first->time) / kFrame) - kBoundFrames;
    }
    result.slowest = std::max(result.slowest, seconds);
    transfers.push_back(seconds);
  }
  std::nth_element(transfers.begin(), transfers.begin() + static_cast<std::ptrdiff_t>(transfers.size() / 2),
                   transfers.end());
  result.median = transfers[transfers.size() / 2];
  result.ok = true;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<unsigned> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::clamp(std::atoi(argv[i]), 1, 8)));
  if (counts.empty()) counts = {1, 2, 4, 8};

  const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-lenses-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::vector<std::vector<std::uint8_t>> payloads;

  std::printf("1 MiB image per lens, each on its own full-speed link; one lens's bound %.2f s\n", kBoundSeconds);
  std::printf("%4s %7s %10s %7s %16s %15s %12s %16s %12s %13s %6s\n", "run", "lenses", "wall", "ratio",
              "slowest transfer", "median transfer", "frames lost", "held off", "process cpu", "machine busy",
              "load");
  bool allOk = true;
  for (int run = 1; run <= runs; ++run) {
    double one = 0;
    for (const unsigned lenses : counts) {
      const double load = LoadAverage();
      const Result r = RunOnce(lenses, dir, payloads);
      allOk = allOk && r.ok;
      if (!r.ok) continue;
      if (lenses == 1) one = r.wall;
      char ratio[16] = "-";
      if (one > 0) std::snprintf(ratio, sizeof ratio, "%.3f", r.wall / one);
      char heldOff[32];
      std::snprintf(heldOff, sizeof heldOff, "%ld, %.2f s", r.stalls, r.stalled);
      std::printf("%4d %7u %8.3f s %7s %14.3f s %13.3f s %12ld %16s %11.1f%% %12.0f%% %6.2f\n", run, lenses, r.wall,
                  ratio, r.slowest, r.median, r.lostFrames, heldOff, 100.0 * r.processCores, 100.0 * r.machineBusy,
                  load);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return allOk ? 0 : 1;
}
