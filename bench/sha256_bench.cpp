// SHA-256 throughput: our digest (as dispatched, and the portable block
// function alone) against OpenSSL's, on the same 1 MiB buffer in one run.
// After the usual Google Benchmark table it prints each throughput in MB/s
// and the ratios ours/OpenSSL. Goal: the dispatched digest at 0.8x OpenSSL or
// better on a CPU with SHA instructions.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/sha256.h"

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kBufferSize);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void BM_Sha256Ours(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    bw::Digest d = bw::sha256_digest(std::span<const std::uint8_t>(buf));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_Sha256Ours);

// The portable block function over the same buffer (its 16384 whole blocks;
// the one padding block of a full digest is left out as noise).
void BM_Sha256OursPortable(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    bw::Sha256State s = bw::Sha256Context{}.state;
    bw::sha256_compress_blocks_portable(s, buf.data(), buf.size() / 64);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_Sha256OursPortable);

void BM_Sha256OpenSsl(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(buf.data(), buf.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferSize);
}
BENCHMARK(BM_Sha256OpenSsl);

// Prints the table as usual and keeps each benchmark's bytes per second (the
// median when repetitions are asked for, else the single run).
class RateCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) {
        rates[name] = it->second.value;
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.count(name)) {
        rates[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto rate = [&](const char* name) {
    const auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double ours = rate("BM_Sha256Ours");
  const double portable = rate("BM_Sha256OursPortable");
  const double openssl = rate("BM_Sha256OpenSsl");

  std::printf("\nSHA instructions in use: %s\n", bw::sha256_accelerated_available() ? "yes" : "no");
  std::printf("%-28s %10.1f MB/s\n", "ours (dispatched)", ours / 1e6);
  std::printf("%-28s %10.1f MB/s\n", "ours (portable)", portable / 1e6);
  std::printf("%-28s %10.1f MB/s\n", "OpenSSL", openssl / 1e6);
  if (openssl > 0) {
    std::printf("ratio ours/OpenSSL: dispatched %.2f, portable %.2f (goal for dispatched: >= 0.80)\n",
                ours / openssl, portable / openssl);
  } else {
    std::printf("no OpenSSL figure measured (filtered out?), so no ratio\n");
  }
  return 0;
}
