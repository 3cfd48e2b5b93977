// HashPassword (bcrypt, cost 10) against the system's libcrypt bcrypt at the
// same cost, in one run, and the ratio of their median times.
//
// Repetitions of the two cases are interleaved at random by default, so that
// a change of machine load hits both alike; flags on the command line
// override these defaults.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/passwords.h"

namespace {

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kLibcryptSetting[] = "$2b$10$CCCCCCCCCCCCCCCCCCCCC.";
constexpr char kOurs[] = "BM_HashPassword";
constexpr char kTheirs[] = "BM_LibcryptBcrypt";

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto [hash, err] = auth::HashPassword(kPassword);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_LibcryptBcrypt(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    const char* out = crypt_rn(kPassword, kLibcryptSetting, data.get(), sizeof *data);
    if (out == nullptr) {
      state.SkipWithError("crypt_rn failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LibcryptBcrypt)->Unit(benchmark::kMillisecond);

// The console report, plus each case's seconds per iteration: the median
// aggregate where there are repetitions, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string& name = run.run_name.function_name;
      double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = run.GetAdjustedRealTime();
      } else {
        single_[name].push_back(per_iteration);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ours over libcrypt's, or a negative number if either is missing.
  double Ratio() const {
    if (median_.count(kOurs) && median_.count(kTheirs) && median_.at(kTheirs) > 0) {
      return median_.at(kOurs) / median_.at(kTheirs);  // same unit on both sides
    }
    double ours = Median(kOurs), theirs = Median(kTheirs);
    return (ours > 0 && theirs > 0) ? ours / theirs : -1;
  }

 private:
  double Median(const std::string& name) const {
    auto it = single_.find(name);
    if (it == single_.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::map<std::string, double> median_;
  std::map<std::string, std::vector<double>> single_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=9",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_display_aggregates_only=true"};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double ratio = reporter.Ratio();
  if (ratio < 0) {
    std::printf("ratio ours/libcrypt: unavailable (a case did not run)\n");
    return 1;
  }
  std::printf("ratio ours/libcrypt: %.2f\n", ratio);
  return 0;
}
