#include "foundation/entropy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace bw {
namespace {

TEST(Entropy, SystemSourceGivesDistinctValues) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(entropy_u64());
  EXPECT_EQ(seen.size(), 64u);
}

// The fallback hashes the clock in nanoseconds: two calls a little apart
// differ.
TEST(Entropy, ClockFallbackDiffersBetweenCalls) {
  const std::uint64_t a = entropy_u64_from_clock();
  std::this_thread::sleep_for(std::chrono::microseconds(1));
  const std::uint64_t b = entropy_u64_from_clock();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace bw
