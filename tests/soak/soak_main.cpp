// The fault soak (scripts/soak.sh): seeded transfers through the real update
// core and device link on the simulated lens, each with a fault drawn from
// every kind the lens and its link have, judged on the verdict, on what the
// lens holds, and on the update reaching an outcome at all; and the reconnect
// soak, which opens and closes the link over and over. A program, not a test:
// it prints its figures, and the transfer soak's last line is
//   N runs: R right, F false successes, H hangs
//
//   vantrel_soak N [--seed S] [--large-every L] [--hang-seconds H]
//   vantrel_soak reconnect [--cycles C] [--closes K] [--seed S]
//
// Run i uses seed S + i; `vantrel_soak 1 --seed S` replays that run alone
// (with the same --large-every).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "soak/ReconnectSoak.h"
#include "soak/TransferSoak.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool reconnect = false;
  unsigned runs = 0;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  unsigned largeEvery = 50;
  unsigned hangSeconds = 600;
  soak::ReconnectOptions reconnectOptions;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: vantrel_soak N [--seed S] [--large-every L] [--hang-seconds H]\n"
               "       vantrel_soak reconnect [--cycles C] [--closes K] [--seed S]\n",
               problem);
  std::exit(2);
}

unsigned long long Number(const char* text, const char* what) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') Usage((std::string("not a number for ") + what + ": " + text).c_str());
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  bool runsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* what) {
      if (i + 1 >= argc) Usage((std::string(what) + " needs a value").c_str());
      return Number(argv[++i], what);
    };
    if (arg == "reconnect") {
      options.reconnect = true;
    } else if (arg == "--seed") {
      options.seed = value("--seed");
      options.seedGiven = true;
    } else if (arg == "--large-every") {
      options.largeEvery = static_cast<unsigned>(value("--large-every"));
    } else if (arg == "--hang-seconds") {
      options.hangSeconds = static_cast<unsigned>(value("--hang-seconds"));
    } else if (arg == "--cycles") {
      options.reconnectOptions.cycles = static_cast<unsigned>(value("--cycles"));
    } else if (arg == "--closes") {
      options.reconnectOptions.closes = static_cast<unsigned>(value("--closes"));
    } else if (!arg.empty() && arg[0] != '-' && !runsGiven) {
      options.runs = static_cast<unsigned>(Number(arg.c_str(), "the number of runs"));
      runsGiven = true;
    } else {
      Usage(("unknown argument: " + arg).c_str());
    }
  }
  if (!options.reconnect && !runsGiven) Usage("how many runs?");
  if (!options.seedGiven) options.seed = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  options.reconnectOptions.seed = options.seed;
  return options;
}

// A run that never ends (a worker that never returns, a join that waits for
// ever) cannot be judged from inside: the watchdog says which it was and ends
// the program with the figures so far.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : m_limit(limit), m_thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  void Begin(std::uint64_t seed, std::string summary) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seed = seed;
    m_summary = std::move(summary);
    m_deadline = Clock::now() + m_limit;
    m_running = true;
    m_changed.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_stop) return;
      if (!m_running) {
        m_changed.wait(lock);
        continue;
      }
      if (m_changed.wait_until(lock, m_deadline) == std::cv_status::timeout && m_running && Clock::now() >= m_deadline) {
        std::printf("hang: seed %llu: still running after %lld s of real time\n%s\n",
                    static_cast<unsigned long long>(m_seed), static_cast<long long>(m_limit.count()),
                    m_summary.c_str());
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds m_limit;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_running = false;
  std::uint64_t m_seed = 0;
  std::string m_summary;
  Clock::time_point m_deadline;
  std::thread m_thread;
};

struct Tally {
  unsigned runs = 0;
  unsigned right = 0;
  std::map<std::string, unsigned> outcomes;
};

std::string Outcome(const soak::RunResult& result) {
  if (result.hang) return "hang";
  std::string text;
  for (std::size_t i = 0; i < result.verdicts.size(); ++i) {
    text += (i ? "+" : "") + std::string(soak::VerdictName(result.verdicts[i]));
  }
  if (result.retried) text += " then success";
  return text;
}

int RunTransfers(const Options& options) {
  std::printf("transfer soak: %u runs, seeds %llu to %llu, the largest image about once in %u runs\n", options.runs,
              static_cast<unsigned long long>(options.seed),
              static_cast<unsigned long long>(options.seed + options.runs - 1), options.largeEvery);
  std::fflush(stdout);
  const auto started = Clock::now();
  std::map<int, Tally> byFault;
  unsigned right = 0, falseSuccesses = 0, hangs = 0, forced = 0;
  Watchdog watchdog(std::chrono::seconds(options.hangSeconds));
  for (unsigned i = 0; i < options.runs; ++i) {
    const std::uint64_t seed = options.seed + i;
    const soak::Plan plan = soak::DrawPlan(seed, options.largeEvery);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%u runs: %u right, %u false successes, %u hangs", options.runs, right,
                  falseSuccesses, hangs + 1);
    watchdog.Begin(seed, "run: " + plan.Describe() + "\n" + summary);
    const soak::RunResult result = soak::RunTransfer(plan);
    watchdog.End();

    Tally& tally = byFault[static_cast<int>(plan.fault)];
    ++tally.runs;
    ++tally.outcomes[Outcome(result) + (plan.refuse ? " (refused)" : "")];
    forced += result.forcedSettles;
    if (result.right) {
      ++right;
      ++tally.right;
    } else {
      falseSuccesses += result.falseSuccess ? 1 : 0;
      hangs += result.hang ? 1 : 0;
      std::printf("wrong: seed %llu: %s: %s\n", static_cast<unsigned long long>(seed), plan.Describe().c_str(),
                  result.problem.c_str());
      std::printf("  replay: scripts/soak.sh 1 --seed %llu%s\n", static_cast<unsigned long long>(seed),
                  options.largeEvery == 50 ? "" : (" --large-every " + std::to_string(options.largeEvery)).c_str());
      std::fflush(stdout);
    }
    if ((i + 1) % 100 == 0 && i + 1 < options.runs) {
      std::fprintf(stderr, "%u of %u runs, %u right, %.0f s\n", i + 1, options.runs, right,
                   std::chrono::duration<double>(Clock::now() - started).count());
    }
  }

  std::printf("\n%-40s %6s %6s  %s\n", "fault", "runs", "right", "outcomes");
  for (const auto& [fault, tally] : byFault) {
    std::string outcomes;
    for (const auto& [outcome, count] : tally.outcomes) {
      outcomes += (outcomes.empty() ? "" : ", ") + outcome + " " + std::to_string(count);
    }
    std::printf("%-40s %6u %6u  %s\n", soak::FaultName(static_cast<soak::Fault>(fault)), tally.runs, tally.right,
                outcomes.c_str());
  }
  std::printf("clock moved without the link standing still: %u times\n", forced);
  std::printf("time: %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  std::printf("%u runs: %u right, %u false successes, %u hangs\n", options.runs, right, falseSuccesses, hangs);
  return right == options.runs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  if (options.reconnect) return soak::RunReconnectSoak(options.reconnectOptions) ? 0 : 1;
  return RunTransfers(options);
}
