// This test process's own threads as the system sees them (Linux test hosts
// only: reads /proc/self/task): each thread's name, whether it sleeps, and
// how often it went to sleep (voluntary context switches). A thread that
// waits through a whole wait switches once; one that looks at a flag every
// few milliseconds switches at each look. Tests use it to check that a
// waiting thread is not woken for nothing, and that threads carry names.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bw::test {

struct ThreadReading {
  long tid = 0;
  std::string name;
  char state = '?';  // 'R' running, 'S' sleeping, ...
  long voluntary_switches = 0;
};

inline long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

inline std::optional<ThreadReading> own_thread(long tid) {
  const std::filesystem::path dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(dir / "status");
  if (!status) return std::nullopt;
  ThreadReading out;
  out.tid = tid;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Name:") {
      out.name = line.substr(line.find(':') + 1);
      out.name.erase(0, out.name.find_first_not_of(" \t"));
    } else if (key == "State:") {
      fields >> out.state;
    } else if (key == "voluntary_ctxt_switches:") {
      fields >> out.voluntary_switches;
    }
  }
  return out;
}

inline std::vector<ThreadReading> own_threads() {
  std::vector<ThreadReading> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    if (auto reading = own_thread(std::stol(name))) out.push_back(*reading);
  }
  return out;
}

// The first thread of this process with this name.
inline std::optional<ThreadReading> own_thread_named(std::string_view name) {
  for (auto& t : own_threads()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

// Waits (up to `limit`) until a thread of this name appears (a new thread
// names itself first thing, but after its starter has gone on).
inline std::optional<ThreadReading> wait_for_thread_named(std::string_view name,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto t = own_thread_named(name)) return t;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits (up to `limit`) until thread `tid` sleeps; false when it never did
// or is gone.
inline bool wait_until_sleeping(long tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto t = own_thread(tid);
    if (!t) return false;
    if (t->state == 'S') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// How often thread `tid` went to sleep while `hold` passed; none when the
// thread is gone meanwhile.
inline std::optional<long> sleeps_during(long tid, std::chrono::milliseconds hold) {
  auto before = own_thread(tid);
  std::this_thread::sleep_for(hold);
  auto after = own_thread(tid);
  if (!before || !after) return std::nullopt;
  return after->voluntary_switches - before->voluntary_switches;
}

}  // namespace bw::test
