// SCRAM's key derivation (Hi, PBKDF2 with HMAC-SHA-256, computed in slices
// so that a deadline can stop it) against OpenSSL's one-shot
// PKCS5_PBKDF2_HMAC on the same input, in one run, and the ratio of their
// median times. Both report iterations per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/pg/auth/scram_internal.h"

namespace {

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kSalt[] = "0123456789abcdef";
constexpr int kIterations = 100000;
constexpr char kOurs[] = "BM_SaltedPassword";
constexpr char kTheirs[] = "BM_OpensslPbkdf2";

void BM_SaltedPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto [salted, err] = pg::scram::SaltedPassword(kPassword, kSalt, kIterations);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(salted);
  }
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kIterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaltedPassword)->Unit(benchmark::kMillisecond);

void BM_OpensslPbkdf2(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const unsigned char*>(kSalt),
                          sizeof kSalt - 1, kIterations, EVP_sha256(), sizeof out, out) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kIterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslPbkdf2)->Unit(benchmark::kMillisecond);

// The console report, plus each case's median time per run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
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

  // Ours over OpenSSL's, or a negative number if either is missing.
  double Ratio() const {
    if (median_.count(kOurs) && median_.count(kTheirs) && median_.at(kTheirs) > 0) {
      return median_.at(kOurs) / median_.at(kTheirs);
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
  std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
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
    std::printf("ratio ours/openssl: unavailable (a case did not run)\n");
    return 1;
  }
  std::printf("time ratio ours/openssl: %.2f\n", ratio);
  return 0;
}
