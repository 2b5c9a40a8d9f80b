// Speed of the peer wire: encoding and decoding input frames, and a
// Connection receiving a stream of small frames over a socket pair, measured
// against a plain read of the same bytes from the same kind of socket in the
// same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "transport/connection.h"
#include "transport/frame_codec.h"

namespace bw {
namespace {

constexpr int kFramesPerRound = 100000;

// Input as it flows during a session: mostly pointer motion, some keys.
std::vector<std::uint8_t> input_stream() {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < kFramesPerRound; ++i) {
    const auto f = (i % 8 == 7) ? encode_message(msg::Key{static_cast<std::uint32_t>(65 + i % 26), i % 16 == 7, 0})
                                : encode_message(msg::MouseMove{0.5 * i, -0.25 * i});
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void BM_EncodeDecodeMouseMove(benchmark::State& state) {
  FrameBuffer buf;
  double x = 0;
  for (auto _ : state) {
    const auto frame = encode_message(msg::MouseMove{x, -x});
    buf.append(frame);
    auto m = decode_frame(buf);
    benchmark::DoNotOptimize(m);
    x += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeMouseMove);

// Baseline of the codec: copying the same 21 bytes into and out of the buffer.
void BM_CopyMouseMoveBytes(benchmark::State& state) {
  const auto frame = encode_message(msg::MouseMove{1, -1});
  FrameBuffer buf;
  for (auto _ : state) {
    buf.append(frame);
    benchmark::DoNotOptimize(buf.bytes().data());
    buf.consume(frame.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyMouseMoveBytes);

// One round: a writer thread pushes the whole stream into one end of a fresh
// socket pair while the benchmark thread takes it from the other.
template <class Reader>
void stream_round(const std::vector<std::uint8_t>& stream, Reader read_all) {
  auto p = socket_pair();
  if (!p) std::abort();
  std::thread writer([&stream, s = std::move(p->first)] { (void)s.write_all(stream); });
  read_all(std::move(p->second));
  writer.join();
}

void BM_ConnectionReceive(benchmark::State& state) {
  const auto stream = input_stream();
  for (auto _ : state) {
    stream_round(stream, [](Socket s) {
      Connection conn = wrap_connection(std::move(s));
      for (int i = 0; i < kFramesPerRound; ++i) {
        auto m = recv_message(conn);
        if (!m || !*m) std::abort();
        benchmark::DoNotOptimize(m);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerRound);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ConnectionReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRead(benchmark::State& state) {
  const auto stream = input_stream();
  for (auto _ : state) {
    stream_round(stream, [&stream](Socket s) {
      std::uint8_t scratch[CONNECTION_READ_SIZE];
      std::size_t total = 0;
      while (total < stream.size()) {
        auto n = s.read_some(scratch);
        if (!n || *n == 0) std::abort();
        benchmark::DoNotOptimize(scratch);
        total += *n;
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerRound);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration (ns) of each benchmark for the ratios:
// the median of the repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const double ns = r.iterations ? r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations) : 0;
      if (r.run_type == Run::RT_Iteration) {
        single_[r.run_name.function_name] = ns;
      } else if (r.aggregate_name == "median") {
        median_[r.run_name.function_name] = r.GetAdjustedRealTime();  // in the benchmark's unit
        unit_[r.run_name.function_name] = r.time_unit;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    if (auto m = median_.find(name); m != median_.end()) {
      return m->second * 1e9 / benchmark::GetTimeUnitMultiplier(unit_.at(name));
    }
    auto s = single_.find(name);
    return s == single_.end() ? 0 : s->second;
  }

 private:
  std::map<std::string, double> single_;
  std::map<std::string, double> median_;
  std::map<std::string, benchmark::TimeUnit> unit_;
};

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
  // Five repetitions unless asked otherwise: the ratios use the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (char* a : args) has_reps |= std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  if (!has_reps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  bw::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double codec = reporter.ns("BM_EncodeDecodeMouseMove");
  const double copy = reporter.ns("BM_CopyMouseMoveBytes");
  const double conn = reporter.ns("BM_ConnectionReceive");
  const double raw = reporter.ns("BM_RawRead");
  if (codec > 0) std::printf("MouseMove encode+decode: %.2f million messages/s\n", 1e3 / codec);
  if (codec > 0 && copy > 0) std::printf("encode+decode / byte copy (time): %.2f\n", codec / copy);
  if (conn > 0 && raw > 0) {
    std::printf("Connection receive: %.2f million messages/s; raw read of the same bytes: %.2f million messages/s\n",
                bw::kFramesPerRound / conn * 1e3, bw::kFramesPerRound / raw * 1e3);
    std::printf("Connection receive / raw read (time): %.2f\n", conn / raw);
  }
  benchmark::Shutdown();
  return 0;
}
