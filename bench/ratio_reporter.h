// What the two-case benchmarks share: the console report with the ratio of
// our case's time to a reference case's, and the run's default flags.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

// The console report, plus each case's seconds per iteration: the median
// aggregate where there are repetitions, else the median of the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string ours, std::string theirs) : ours_(std::move(ours)), theirs_(std::move(theirs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = run.GetAdjustedRealTime();
      } else {
        single_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ours over theirs, or a negative number if either is missing.
  double Ratio() const {
    if (median_.count(ours_) && median_.count(theirs_) && median_.at(theirs_) > 0) {
      return median_.at(ours_) / median_.at(theirs_);  // same unit on both sides
    }
    double ours = Median(ours_), theirs = Median(theirs_);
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

  std::string ours_, theirs_;
  std::map<std::string, double> median_;
  std::map<std::string, std::vector<double>> single_;
};

// Runs the registered benchmarks into `reporter`. Repetitions are
// interleaved at random by default, so that a change of machine load hits
// both cases alike; flags on the command line override these defaults.
// False if the command line has a flag the library does not know.
inline bool RunWithDefaults(int argc, char** argv, RatioReporter& reporter) {
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_display_aggregates_only=true"};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return false;

  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// A benchmark program's whole main: runs the cases and prints
// "<kind> <pair>: <ratio>" (e.g. "ratio ours/libcrypt: 0.98"), or says the
// ratio is unavailable. The exit status is 1 when a case did not run or a
// flag is unknown.
inline int RunAndPrintRatio(int argc, char** argv, const std::string& ours, const std::string& theirs,
                            const char* kind, const char* pair) {
  RatioReporter reporter(ours, theirs);
  if (!RunWithDefaults(argc, argv, reporter)) return 1;
  double ratio = reporter.Ratio();
  if (ratio < 0) {
    std::printf("ratio %s: unavailable (a case did not run)\n", pair);
    return 1;
  }
  std::printf("%s %s: %.2f\n", kind, pair, ratio);
  return 0;
}

}  // namespace benchsupport
