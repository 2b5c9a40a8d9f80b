#include "transport/relay/relay_send_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/relay/relay_outbound_queue.h"

namespace bw::test {
namespace {

using namespace std::chrono_literals;
using Clock = RelaySendBudget::Clock;

// What a link of `rate` bytes a second is given: RELAY_WAIT_AHEAD of it, or
// the least.
constexpr std::size_t budget_at(double rate) {
  return std::max(RELAY_BUDGET_MIN_BYTES,
                  static_cast<std::size_t>(rate * std::chrono::duration<double>(RELAY_WAIT_AHEAD).count()));
}

// A link as the io thread sees it: records of 16 KiB, each send keeping it
// waiting `per_record` (what the socket needed to take it).
struct Link {
  std::string name;
  std::chrono::microseconds per_record;
  int records;
  std::size_t start_budget;  // reached first by an unbounded link, or the least
  std::size_t low;           // the budget afterwards lies within [low, high]
  std::size_t high;
};

std::size_t run(RelaySendBudget& budget, Clock::time_point& now, std::chrono::microseconds per_record, int records,
                std::size_t len = 16 * 1024) {
  for (int i = 0; i < records; ++i) {
    now += per_record + 20us;  // the io thread's own time between two sends
    (void)budget.sent(len, per_record, now);
  }
  return budget.bytes();
}

TEST(RelaySendBudget, SettlesAtWhatTheLinkDrainsInTheWaitAheadAndGrowsAtMostTwofoldPerWindow) {
  const std::vector<Link> links = {
      // 100 kB/s: a 16 KiB record every 164 ms; less than a record in the
      // wait ahead, so the least.
      {"100 kB/s", 164us * 1000, 40, RELAY_BUDGET_MIN_BYTES, RELAY_BUDGET_MIN_BYTES, RELAY_BUDGET_MIN_BYTES},
      // 1 MB/s: 20 kB in a fiftieth of a second, little more than a record.
      {"1 MB/s", 16384us, 300, RELAY_BUDGET_MIN_BYTES, budget_at(0.9e6), budget_at(1.1e6)},
      // 10 MB/s: 200 kB.
      {"10 MB/s", 1638us, 3000, RELAY_BUDGET_MIN_BYTES, budget_at(0.9e7), budget_at(1.1e7)},
      // A link that never keeps the io thread waiting: the whole budget.
      {"unbounded", 0us, 50000, RELAY_BUDGET_MIN_BYTES, RELAY_OUTBOUND_BYTE_LIMIT, RELAY_OUTBOUND_BYTE_LIMIT},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    RelaySendBudget budget(RELAY_OUTBOUND_BYTE_LIMIT);
    EXPECT_EQ(budget.bytes(), link.start_budget);
    Clock::time_point now{};
    std::size_t last = budget.bytes();
    for (int i = 0; i < link.records; ++i) {
      now += link.per_record + 20us;
      if (budget.sent(16 * 1024, link.per_record, now)) {
        EXPECT_LE(budget.bytes(), last * 2) << "grew more than twofold in one window";
        last = budget.bytes();
      }
    }
    EXPECT_GE(budget.bytes(), link.low);
    EXPECT_LE(budget.bytes(), link.high);
  }
}

TEST(RelaySendBudget, FallsAtOnceWhenTheLinkSlowsAndAnIdleSessionLeavesItAsItWas) {
  RelaySendBudget budget(RELAY_OUTBOUND_BYTE_LIMIT);
  Clock::time_point now{};
  ASSERT_EQ(run(budget, now, 0us, 50000), RELAY_OUTBOUND_BYTE_LIMIT);
  // Heartbeats only, which the link takes at once: too few bytes to tell.
  for (int i = 0; i < 20; ++i) {
    now += 2s;
    EXPECT_FALSE(budget.sent(40, 50us, now));
  }
  EXPECT_EQ(budget.bytes(), RELAY_OUTBOUND_BYTE_LIMIT);
  // The link drops to 100 kB/s: one window later the budget is down.
  EXPECT_EQ(run(budget, now, 164us * 1000, 3), RELAY_BUDGET_MIN_BYTES);
  EXPECT_NEAR(budget.drain_rate(), 100'000, 2'000);
  // The link is fast again (a paused reader caught up): sends no longer
  // wait, and the budget doubles per window back to the whole, however
  // little the small budget let through meanwhile.
  std::size_t last = budget.bytes();
  for (int i = 0; i < 8 && budget.bytes() < RELAY_OUTBOUND_BYTE_LIMIT; ++i) {
    now += 1ms;
    (void)budget.sent(16 * 1024, 0us, now);  // the window opens
    now += RELAY_DRAIN_WINDOW;
    (void)budget.sent(16 * 1024, 0us, now);  // 32 KiB in 200 ms, nobody waited
    EXPECT_EQ(budget.bytes(), std::min(last * 2, RELAY_OUTBOUND_BYTE_LIMIT));
    last = budget.bytes();
  }
  EXPECT_EQ(budget.bytes(), RELAY_OUTBOUND_BYTE_LIMIT);
}

TEST(RelaySendBudget, ALinkThatDrainsLessThanASampleInAWindowIsStillMeasured) {
  // Slower than 160 kB/s, a window of 200 ms carries less than a sample; a
  // record may even take longer than a window. From the whole budget, a few
  // records later it is down to the least (a fiftieth of a second of these
  // rates is less), and so is one kept waiting by heartbeats alone.
  struct Slow {
    const char* name;
    std::chrono::microseconds per_record;
    int records;
    std::size_t len;
  };
  for (const Slow& slow : {Slow{"80 kB/s", 205ms, 3, 16 * 1024}, Slow{"50 kB/s", 328ms, 3, 16 * 1024},
                           Slow{"10 kB/s", 1640ms, 3, 16 * 1024}, Slow{"stalled heartbeats", 1s, 4, 40}}) {
    SCOPED_TRACE(slow.name);
    RelaySendBudget budget(RELAY_OUTBOUND_BYTE_LIMIT);
    Clock::time_point now{};
    ASSERT_EQ(run(budget, now, 0us, 50000), RELAY_OUTBOUND_BYTE_LIMIT);
    EXPECT_EQ(run(budget, now, slow.per_record, slow.records, slow.len), RELAY_BUDGET_MIN_BYTES);
  }
}

TEST(RelaySendBudget, TheFirstSendsIntoEmptyBuffersDoNotOpenTheWholeBudgetToASlowLink) {
  // A transfer's first records go into the socket's empty buffer at once;
  // then the link's 100 kB/s shows. The budget may grow one step on the way,
  // never to the whole, and comes back down a window later.
  RelaySendBudget budget(RELAY_OUTBOUND_BYTE_LIMIT);
  Clock::time_point now{};
  std::size_t most = 0;
  for (int i = 0; i < 5; ++i) {
    now += 50us;
    (void)budget.sent(16 * 1024, 0us, now);
  }
  for (int i = 0; i < 10; ++i) {
    now += 164ms;
    (void)budget.sent(16 * 1024, 164ms, now);
    most = std::max(most, budget.bytes());
  }
  EXPECT_LE(most, 2 * RELAY_BUDGET_MIN_BYTES);
  EXPECT_EQ(budget.bytes(), RELAY_BUDGET_MIN_BYTES);
}

}  // namespace
}  // namespace bw::test
