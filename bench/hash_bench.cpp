// HashPassword (bcrypt, cost 10) against the system's libcrypt bcrypt at the
// same cost, in one run, and the ratio of their median times.
//
// Repetitions of the two cases are interleaved at random by default, so that
// a change of machine load hits both alike; flags on the command line
// override these defaults.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <cstdio>
#include <memory>

#include "internal/auth/passwords.h"
#include "ratio_reporter.h"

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

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunAndPrintRatio(argc, argv, kOurs, kTheirs, "ratio", "ours/libcrypt");
}
