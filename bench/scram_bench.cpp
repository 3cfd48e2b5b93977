// SCRAM's key derivation (Hi, PBKDF2 with HMAC-SHA-256, computed in slices
// so that a deadline can stop it) against OpenSSL's one-shot
// PKCS5_PBKDF2_HMAC on the same input, in one run, and the ratio of their
// median times. Both report iterations per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>

#include "internal/pg/auth/scram_internal.h"
#include "ratio_reporter.h"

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

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunAndPrintRatio(argc, argv, kOurs, kTheirs, "time ratio", "ours/openssl");
}
