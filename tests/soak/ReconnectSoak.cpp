#include "soak/ReconnectSoak.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "soak/SoakRig.h"
#include "update/FirmwareImage.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// Entries of a /proc/self folder (threads, open file descriptors); none where
// there is no /proc.
std::optional<std::size_t> CountEntries(const char* folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

struct Resources {
  std::optional<std::size_t> threads = CountEntries("/proc/self/task");
  std::optional<std::size_t> fds = CountEntries("/proc/self/fd");
  bool operator==(const Resources&) const = default;
};

std::string Show(const std::optional<std::size_t>& count) {
  return count ? std::to_string(*count) : std::string("not counted");
}

template <typename Action>
double TimedMs(Action&& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Real-time wait for the workers, with a deadline.
template <typename Condition>
bool WaitFor(Condition&& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A joined thread leaves /proc/self/task a moment after its join returns (the
// kernel lets the joiner go before it has reaped the thread): wait for the
// count to come back rather than read it once.
bool ComesBackTo(const Resources& expected, Resources& now) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    now = Resources{};
    if (now == expected) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

enum class CloseBy { kUnplug, kCancel, kInsideCallback, kOwnerGoes };
constexpr const char* kCloseNames[] = {"unplugged", "cancelled", "inside the write-done callback",
                                       "with the update object"};

}  // namespace

bool RunReconnectSoak(const ReconnectOptions& options) {
  std::mt19937_64 rng(options.seed);
  const auto below = [&](std::uint64_t n) { return static_cast<unsigned>(rng() % n); };
  // A sanitizer's runtime starts a thread of its own with the program's first
  // one: let that happen before counting.
  std::thread([] {}).join();
  const Resources before;
  Resources most = before;
  const auto note = [&](const Resources& now) {
    if (now.threads && most.threads) most.threads = std::max(*most.threads, *now.threads);
    if (now.fds && most.fds) most.fds = std::max(*most.fds, *now.fds);
  };
  std::vector<double> closes;
  double longest[5] = {};  // the cycles', then each way of closing during a transfer
  bool ok = true;
  std::string firstProblem;
  const auto fail = [&](const std::string& problem) {
    if (ok) firstProblem = problem;
    ok = false;
  };

  // Plug and unplug: each cycle opens the link (two workers), perhaps hears
  // who the lens is, and closes it when the removal is handed over.
  {
    auto lens = std::make_shared<sim::SimLens>();
    SoakRig rig(lens);
    const Resources idle;
    for (unsigned cycle = 0; cycle < options.cycles && ok; ++cycle) {
      rig.bus.Plug(lens);
      const bool waitForIdentity = below(2) == 0;
      const unsigned heard = rig.view.Identified();
      if (!rig.StepUntil([&] { return rig.update.Connected() && (!waitForIdentity || rig.view.Identified() > heard); },
                         5000)) {
        fail("cycle " + std::to_string(cycle) + ": the lens was not opened");
        break;
      }
      note(Resources{});
      if (below(4) == 0) {
        rig.bus.Replug(lens->Path());  // gone and back before the owner hears of it
        rig.HandOverRemovals();
        rig.StepUntil([&] { return rig.update.Connected(); }, 5000);
      }
      rig.bus.Unplug(*lens);
      rig.HandOverRemovals();
      if (rig.update.Connected()) fail("cycle " + std::to_string(cycle) + ": the link stayed open");
      if (Resources now; !ComesBackTo(idle, now)) {
        fail("cycle " + std::to_string(cycle) + ": threads " + Show(now.threads) + ", fds " + Show(now.fds) +
             " after the close, " + Show(idle.threads) + " and " + Show(idle.fds) + " before the plug");
      }
    }
    closes.push_back(rig.LongestCloseMs());
    longest[0] = rig.LongestCloseMs();
  }

  // Closes while a transfer is under way, four ways: the lens pulled, the
  // owner cancelling, a close while the write-done worker is inside its
  // callback, the owner (a window) going away with the update.
  unsigned closedBy[4] = {};
  for (unsigned n = 0; n < options.closes && ok; ++n) {
    const auto by = static_cast<CloseBy>(n % 4);
    auto lens = std::make_shared<sim::SimLens>();
    lens->SetSeed(rng());
    auto rig = std::make_unique<SoakRig>(lens);
    const Resources idle;
    const std::size_t size = 4 * std::size_t{1 + below(8 * 1024)};
    std::vector<std::uint8_t> payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const unsigned dataReports = BlockCountFor(static_cast<std::uint32_t>(size)) * kPacketsPerBlock;
    if (!rig->Connect() || !rig->Load(payload)) {
      fail("close " + std::to_string(n) + ": the lens was not opened or the image not loaded");
      break;
    }
    lens->SetAnswerInstantly(below(3) == 0);
    // Not just past a block's first report: see the close inside the callback in FaultPlan.
    unsigned at = 2 + below(dataReports - 2);
    if (at % kPacketsPerBlock == 1) ++at;
    if (by == CloseBy::kInsideCallback) rig->CloseInsideWriteDoneAt(at);
    const std::size_t base = lens->ReportsReceived();
    rig->update.OnStart();
    // The transfer runs on the workers alone (no time passes): wait until the
    // lens has taken `at` reports, then close under it.
    if (by != CloseBy::kInsideCallback && !WaitFor([&] { return lens->ReportsReceived() >= base + at; })) {
      fail("close " + std::to_string(n) + ": the transfer did not get going");
      break;
    }
    note(Resources{});
    bool closed = true;
    switch (by) {
      case CloseBy::kUnplug:
        rig->bus.Unplug(*lens);
        rig->HandOverRemovals();
        closes.push_back(rig->LongestCloseMs());
        break;
      case CloseBy::kCancel:
        // Nothing to stop when the workers had already taken the transfer to its end.
        closes.push_back(TimedMs([&] { closed = rig->update.Cancel(); }));
        break;
      case CloseBy::kInsideCallback:
        closed = WaitFor([&] {
          rig->Settle(std::chrono::milliseconds(50));
          return rig->ClosedInsideCallback();
        });
        if (!closed) fail("close " + std::to_string(n) + ": the write-done worker never reached packet " + std::to_string(at));
        closes.push_back(rig->LongestCloseMs());
        break;
      case CloseBy::kOwnerGoes:
        closes.push_back(TimedMs([&] { rig.reset(); }));
        break;
    }
    if (!closed) continue;
    ++closedBy[static_cast<int>(by)];
    longest[1 + static_cast<int>(by)] = std::max(longest[1 + static_cast<int>(by)], closes.back());
    if (rig && (rig->update.Connected() || rig->update.Device().m_pReadThread != nullptr)) {
      fail("close " + std::to_string(n) + " (" + kCloseNames[static_cast<int>(by)] + "): the link stayed open");
    }
    if (Resources now; !ComesBackTo(idle, now)) {
      fail("close " + std::to_string(n) + " (" + kCloseNames[static_cast<int>(by)] + "): threads " +
           Show(now.threads) + ", fds " + Show(now.fds) + " after the close, " + Show(idle.threads) + " and " +
           Show(idle.fds) + " before");
    }
    rig.reset();
  }

  Resources after;
  if (!ComesBackTo(before, after)) fail("threads or fds did not come back");
  std::sort(closes.begin(), closes.end());
  std::printf("reconnect soak: %u plug/unplug cycles, %u closes during a transfer (%u %s, %u %s, %u %s, %u %s)\n",
              options.cycles, options.closes, closedBy[0], kCloseNames[0], closedBy[1], kCloseNames[1], closedBy[2],
              kCloseNames[2], closedBy[3], kCloseNames[3]);
  std::printf("threads: %s before, %s after, at most %s; fds: %s before, %s after, at most %s\n",
              Show(before.threads).c_str(), Show(after.threads).c_str(), Show(most.threads).c_str(),
              Show(before.fds).c_str(), Show(after.fds).c_str(), Show(most.fds).c_str());
  std::printf("longest Close: %.2f ms (plug/unplug cycles %.2f ms; during a transfer: %s %.2f ms, %s %.2f ms, %s %.2f ms, %s %.2f ms)\n",
              closes.empty() ? 0.0 : closes.back(), longest[0], kCloseNames[0], longest[1], kCloseNames[1], longest[2],
              kCloseNames[2], longest[3], kCloseNames[3], longest[4]);
  if (!ok) std::printf("reconnect soak FAILED: %s\n", firstProblem.c_str());
  std::printf("reconnect soak: %s\n", ok ? "threads and fds came back" : "failed");
  return ok;
}

}  // namespace soak
