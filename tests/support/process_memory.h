// How much memory this test process holds, for tests that flood a component
// and check that what it keeps stays bounded. Linux test hosts only (reads
// /proc/self/statm).
//
// ResidentPeak samples on a thread of its own every few milliseconds until
// it is stopped (or goes away); peak_growth() is the largest resident size
// seen minus the size at the start.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

namespace bw::test {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the address sanitizer keeps of freed memory (its quarantine holds up
// to 256 MiB by default) and adds in shadow: an allowance for bounds that
// must hold in the sanitize build too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizerAllowance = std::size_t{320} << 20;
#else
inline constexpr std::size_t kSanitizerAllowance = 0;
#endif

class ResidentPeak {
 public:
  ResidentPeak() : start_(resident_bytes()), peak_(start_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ResidentPeak() { stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  void stop() {
    if (done_.exchange(true)) return;
    sampler_.join();
    sample();
  }
  std::size_t peak_growth() const {
    const std::size_t peak = peak_.load();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  void sample() {
    const std::size_t now = resident_bytes();
    std::size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }

  const std::size_t start_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace bw::test
