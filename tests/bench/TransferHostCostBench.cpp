// Host cost of one data report: a 1 MiB image sent to a simulated lens that
// answers at once and whose link takes no time, so the spacing of the data
// reports is what the host spends on each (worker wake-up, step, build,
// checksum, write) plus the simulated bus's own bookkeeping.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchRig.h"

namespace {

constexpr std::size_t kPayload = 1024 * 1024;
constexpr int kRuns = 5;

struct Figures {
  double medianUs = 0, p90Us = 0, p99Us = 0, reportsPerSecond = 0;
  std::size_t reports = 0;
};

double Percentile(std::vector<double> values, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

bool RunOnce(const std::vector<std::uint8_t>& payload, Figures& figures) {
  bench::UpdateRig rig(payload);
  rig.lens->SetAnswerInstantly(true);
  if (!rig.Prepare() || !rig.Update(std::chrono::seconds(120))) return false;
  const auto data = bench::DataReports(*rig.lens);
  if (data.size() < 2 || rig.lens->Payload() != payload) return false;
  std::vector<double> gaps;
  gaps.reserve(data.size() - 1);
  for (std::size_t i = 1; i < data.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::micro>(data[i].time - data[i - 1].time).count());
  const double span = std::chrono::duration<double>(data.back().time - data.front().time).count();
  figures.reports = data.size();
  figures.medianUs = Percentile(gaps, 0.5);
  figures.p90Us = Percentile(gaps, 0.9);
  figures.p99Us = Percentile(gaps, 0.99);
  figures.reportsPerSecond = static_cast<double>(data.size() - 1) / span;
  return true;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> payload = bench::RandomPayload(kPayload);
  std::printf("host cost per data report: %zu-byte image, lens answering at once, %d runs\n", kPayload, kRuns);
  std::printf("%4s %8s %10s %10s %10s %12s\n", "run", "reports", "median us", "p90 us", "p99 us", "reports/s");
  std::vector<double> medians, rates;
  for (int run = 1; run <= kRuns; ++run) {
    Figures f;
    if (!RunOnce(payload, f)) {
      std::printf("run %d: the update did not finish\n", run);
      return 1;
    }
    std::printf("%4d %8zu %10.2f %10.2f %10.2f %12.0f\n", run, f.reports, f.medianUs, f.p90Us, f.p99Us,
                f.reportsPerSecond);
    medians.push_back(f.medianUs);
    rates.push_back(f.reportsPerSecond);
  }
  std::printf("median over runs: %.2f us per data report, %.0f reports/s\n", Percentile(medians, 0.5),
              Percentile(rates, 0.5));
  return 0;
}
