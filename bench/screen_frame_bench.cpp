// One screen frame of the stream from capture to coded bytes, on the
// simulated display: capture (ScreenApi), byte swap, scaling to 1,024 wide
// and run-length coding, as a key frame and as a delta after a small change,
// for 2,880 x 1,800 and 2,560 x 1,600 displays. Baseline in the same run: a
// plain copy of the same display's pixels (w x h x 4 bytes).
//
// The display shows a desktop-like picture: plain background, a few plain
// windows and a noisy area (a photo) over about a fifth of it.
//
// Prints each case as ms per frame and its ratio to the copy; the last line
// is the slowest case: `ms_per_frame <x> ratio_to_copy <y>`. Goal: under 5 ms
// per frame on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/screen_stream.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{2880, 1800}, {2560, 1600}};

void paint(const Size& s) {
  auto& desk = test::SimDesk::get();
  desk("screen size " + std::to_string(s.w) + " " + std::to_string(s.h));
  desk("screen pattern 5");  // the photo's noise, then the plain parts over it
  desk("screen rect 0 0 " + std::to_string(s.w) + " " + std::to_string(s.h / 2) + " 180 120 60 255");
  desk("screen rect 0 " + std::to_string(s.h / 2) + " " + std::to_string(s.w / 2) + " " + std::to_string(s.h / 2) +
       " 240 240 240 255");
  desk("screen rect 100 100 900 600 255 255 255 255");
  desk("screen rect 1200 150 800 500 40 40 40 255");
}

void BM_Copy(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const std::vector<std::uint8_t> src(static_cast<std::size_t>(s.w) * s.h * 4, 7);
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_KeyFrame(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  paint(s);
  for (auto _ : state) {
    auto frame = capture_screen_frame();
    auto coded = code_screen_frame(*frame, std::nullopt);
    benchmark::DoNotOptimize(coded);
  }
}

void BM_DeltaFrame(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  paint(s);
  auto& desk = test::SimDesk::get();
  std::optional<StreamFrame> prev = capture_screen_frame();
  int flip = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A small change: a 60 x 20 rectangle (a clock, a cursor) changes colour.
    desk(std::string("screen rect 2000 1200 60 20 ") + (++flip % 2 ? "0 0 200" : "0 200 0") + " 255");
    state.ResumeTiming();
    auto frame = capture_screen_frame();
    auto coded = code_screen_frame(*frame, prev);
    benchmark::DoNotOptimize(coded);
    state.PauseTiming();
    prev = std::move(frame);
    state.ResumeTiming();
  }
}

// The stages of a key frame alone, for where the time goes.
void BM_StageCapture(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  paint(s);
  for (auto _ : state) benchmark::DoNotOptimize(capture_screen_frame());
}

void BM_StageKeyCode(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  paint(s);
  const auto frame = capture_screen_frame();
  for (auto _ : state) benchmark::DoNotOptimize(code_screen_frame(*frame, std::nullopt));
}

BENCHMARK(BM_StageCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StageKeyCode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeltaFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real time per iteration (ns) by run name; the median when repeated.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Iteration) {
        if (r.iterations) single_[name] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      } else if (r.aggregate_name == "median") {
        median_[name] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    if (auto m = median_.find(name); m != median_.end()) return m->second;
    auto s = single_.find(name);
    return s == single_.end() ? 0 : s->second;
  }

 private:
  std::map<std::string, double> single_, median_;
};

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (char* a : args) has_reps |= std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  if (!has_reps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  bw::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double worst_ms = 0, worst_ratio = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string arg = std::to_string(i);
    const double copy = reporter.ns("BM_Copy/" + arg);
    for (const char* kind : {"BM_KeyFrame/", "BM_DeltaFrame/"}) {
      const double t = reporter.ns(kind + arg);
      if (t <= 0 || copy <= 0) continue;
      std::printf("%dx%d %s: %.3f ms per frame, %.2f x the copy (%.3f ms)\n", bw::kSizes[i].w, bw::kSizes[i].h,
                  std::string(kind).find("Key") != std::string::npos ? "key" : "delta", t / 1e6, t / copy, copy / 1e6);
      if (t / 1e6 > worst_ms) {
        worst_ms = t / 1e6;
        worst_ratio = t / copy;
      }
    }
  }
  std::printf("ms_per_frame %.3f ratio_to_copy %.2f\n", worst_ms, worst_ratio);
  benchmark::Shutdown();
  return 0;
}
