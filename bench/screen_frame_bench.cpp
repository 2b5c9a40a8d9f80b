// One screen frame of the stream, with the display's capture timed apart
// from our own work, on the simulated display at 2,880 x 1,800 and
// 2,560 x 1,600.
//
//   capture  the system's part: the display's image and its data (on the
//            Mac the window server's; here the simulated display refilling
//            its image after a change, a stand-in only) and their release;
//   ours     conversion to RGBA, scaling to 1,024 wide, the difference to
//            the frame before, run-length coding, and cutting the code into
//            chunk messages (handed to a sink that keeps nothing).
//
// The display shows a desktop-like picture: plain background, a few plain
// windows and a noisy area (a photo) over about a fifth of it. Before each
// frame a 60 x 20 rectangle (a clock, a cursor) changes colour, so every
// capture refills and every delta has something in it. Cases:
//   key    the frame coded as a key frame (no frame before it);
//   delta  the frame after the one sent before (the stream's usual pass);
//   video  the worst pass: the whole display a picture whose every pixel
//          changes from frame to frame (a video played full screen).
// Both are timed as CPU time of the benchmark's thread (run it pinned to one
// core: `taskset -c 3 screen_frame_bench`), so other processes' load does
// not count as ours.
//
// The other end is timed too: the controlling side's assembly of the
// frame's messages (decoding, the difference applied, the page's reply made)
// for a key and a delta frame.
//
// Then the stream itself runs for --pacing_seconds (5 s) at its pacing while
// the display changes all the time, and the frames per second that go out
// are printed.
//
// The last line: `ms_per_frame <ours, slowest key or delta case> capture_ms
// <capture of that case> video_ms <ours, slowest video case>`. Goal: ours
// under 5 ms per frame on one core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/screen/frame_assembly.h"
#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/screen_stream.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{2880, 1800}, {2560, 1600}};
const char* const kKinds[] = {"key", "delta", "video"};

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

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

// The small change before each frame.
void touch(int& flip) {
  test::SimDesk::get()(std::string("screen rect 2000 1200 60 20 ") + (++flip % 2 ? "0 0 200" : "0 200 0") + " 255");
}

const ScreenSend kSink = [](const PeerMessage& m) -> Status {
  benchmark::DoNotOptimize(&m);
  return {};
};

// Our part of one pass: the frame made, coded and cut into messages. Its own
// function, so a profiler can count it alone (callgrind --toggle-collect).
[[gnu::noinline]] std::optional<CodedFrame> our_pass(ScreenStreamState& stream, const DisplayImage& view) {
  if (!frame_from_display_image_into(view, stream.frame)) return std::nullopt;
  auto coded = stream.coder.code(stream.frame, stream.prev_frame ? &*stream.prev_frame : nullptr);
  if (coded) (void)send_screen_frame(stream, *coded, kSink);
  return coded;
}

void BM_Frame(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const bool key = state.range(1) == 0;
  const bool video = state.range(1) == 2;
  paint(s);
  int flip = 0;
  ScreenStreamState stream;
  double capture_total = 0;
  std::size_t coded_total = 0, deltas = 0;
  // The stream's first two frames, untimed: every timed pass has a frame
  // before it, and finds the buffers a running stream has.
  for (int warm = 0; warm < 2; ++warm) {
    touch(flip);
    auto c = capture_display();
    (void)frame_from_display_image_into(c->view, stream.frame);
    auto coded = stream.coder.code(stream.frame, stream.prev_frame ? &*stream.prev_frame : nullptr);
    if (coded) (void)send_screen_frame(stream, *coded, kSink);
  }
  for (auto _ : state) {
    if (video) {
      test::SimDesk::get()("screen pattern " + std::to_string(++flip));
    } else {
      touch(flip);
    }
    if (key) stream.prev_frame.reset();
    const double t0 = thread_ms();
    auto c = capture_display();
    const double t1 = thread_ms();
    auto coded = our_pass(stream, c->view);
    const double t2 = thread_ms();
    if (coded) {
      coded_total += coded->data.size();
      deltas += coded->flags == 0;
    }
    c.reset();
    const double t3 = thread_ms();
    capture_total += (t1 - t0) + (t3 - t2);
    state.SetIterationTime((t2 - t1) / 1e3);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["capture_ms"] = capture_total / n;
  state.counters["coded_kB"] = static_cast<double>(coded_total) / n / 1e3;
  state.counters["delta_share"] = static_cast<double>(deltas) / n;
}

// The controlling side's part, its own function for a profiler too.
[[gnu::noinline]] void our_assembly(ScreenFrameReader& reader, const std::vector<PeerMessage>& messages) {
  for (const auto& m : messages) receive_screen_frame_message(reader, m);
}

// The controlling side: a coded frame's messages through the assembly into
// LATEST_SCREEN_FRAME (decoding, the difference, the page's reply).
void BM_Assembly(benchmark::State& state) {
  const Size s = kSizes[0];
  const bool key = state.range(0) == 0;
  paint(s);
  int flip = 0;
  ScreenStreamState stream;
  std::vector<PeerMessage> first, second;
  auto record = [](std::vector<PeerMessage>& into) {
    return ScreenSend([&into](const PeerMessage& m) -> Status {
      into.push_back(m);
      return {};
    });
  };
  for (auto* into : {&first, &second}) {
    touch(flip);
    auto c = capture_display();
    (void)frame_from_display_image_into(c->view, stream.frame);
    auto coded = stream.coder.code(stream.frame, key || !stream.prev_frame ? nullptr : &*stream.prev_frame);
    (void)send_screen_frame(stream, *coded, record(*into));
  }
  ScreenFrameReader reader;
  reader.session = open_frame_session();
  for (const auto& m : first) receive_screen_frame_message(reader, m);
  for (auto _ : state) {
    // The same frame again; a delta's reference, the frame before it, is
    // restored untimed.
    if (!key) {
      for (const auto& m : first) receive_screen_frame_message(reader, m);
    }
    const double t0 = thread_ms();
    our_assembly(reader, second);
    const double t1 = thread_ms();
    state.SetIterationTime((t1 - t0) / 1e3);
  }
  benchmark::DoNotOptimize(latest_frame_reply());
  close_frame_session(reader.session);
}

BENCHMARK(BM_Frame)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Assembly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The median (or the single run's) manual time and counters by run name.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ms = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      const bool single = r.run_type == Run::RT_Iteration && r.iterations != 0 && !found_median_.count(name);
      const bool median = r.run_type != Run::RT_Iteration && r.aggregate_name == "median";
      if (!single && !median) continue;
      if (median) found_median_[name] = true;
      Figures f;
      f.ms = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [k, c] : r.counters) f.counters[k] = c.value;
      figures_[name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const Figures* get(const std::string& name) const {
    auto f = figures_.find(name);
    return f == figures_.end() ? nullptr : &f->second;
  }

 private:
  std::map<std::string, Figures> figures_;
  std::map<std::string, bool> found_median_;
};

// The stream itself at its pacing (one pass at most every 180 ms) on the
// 2,880 x 1,800 display while something on it moves all the time: the frames
// per second that go out. Its log goes to a configuration folder of its own.
double frames_per_second_at_pacing(double seconds) {
  char dir[] = "/tmp/bw-screen-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  setenv("BRINDLEWAVE_CONFIG_DIR", dir, 1);
  paint(kSizes[0]);
  std::atomic<bool> stop{false};
  std::atomic<bool> painting{true};
  std::thread painter([&painting] {
    int flip = 0;
    while (painting.load()) {
      touch(flip);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  std::vector<std::chrono::steady_clock::time_point> ends;
  std::mutex mu;
  const ScreenSend count_ends = [&](const PeerMessage& m) -> Status {
    if (std::holds_alternative<msg::FrameEnd>(m)) {
      std::lock_guard lock(mu);
      ends.push_back(std::chrono::steady_clock::now());
    }
    return {};
  };
  std::thread stream([&] { screen_stream_run(count_ends, stop, ScreenStreamOptions{}); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  stream.join();
  painting.store(false);
  painter.join();
  std::filesystem::remove_all(dir);
  std::lock_guard lock(mu);
  // From the second frame on: the first (a key, buffers made) starts late.
  if (ends.size() < 3) return 0;
  return static_cast<double>(ends.size() - 2) / std::chrono::duration<double>(ends.back() - ends[1]).count();
}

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
  double pacing_seconds = 5;  // --pacing_seconds=0 leaves the pacing run out
  for (int i = 1; i < n; ++i) {
    const std::string a = args[static_cast<std::size_t>(i)];
    if (a.rfind("--pacing_seconds=", 0) == 0) pacing_seconds = std::stod(a.substr(17));
  }
  bw::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double worst = 0, worst_capture = 0, worst_video = 0;
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 3; ++k) {
      const auto* f = reporter.get("BM_Frame/" + std::to_string(i) + "/" + std::to_string(k));
      if (f == nullptr) continue;
      const double cap = f->counters.count("capture_ms") ? f->counters.at("capture_ms") : 0;
      std::printf("%dx%d %s: ours %.3f ms per frame, capture %.3f ms\n", bw::kSizes[i].w, bw::kSizes[i].h,
                  bw::kKinds[k], f->ms, cap);
      if (k == 2) {
        worst_video = std::max(worst_video, f->ms);
      } else if (f->ms > worst) {
        worst = f->ms;
        worst_capture = cap;
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (const auto* f = reporter.get("BM_Assembly/" + std::to_string(k))) {
      std::printf("controller assembly of a 1024x640 %s frame: %.3f ms\n", bw::kKinds[k], f->ms);
    }
  }
  if (pacing_seconds > 0) {
    std::printf("frames per second at the stream's pacing (180 ms), 2880x1800: %.2f (at most %.2f)\n",
                bw::frames_per_second_at_pacing(pacing_seconds), 1000.0 / 180.0);
  }
  std::printf("ms_per_frame %.3f capture_ms %.3f video_ms %.3f\n", worst, worst_capture, worst_video);
  benchmark::Shutdown();
  return 0;
}
