/*
 * Checks a channel with clonable senders. Values from several senders arrive in send order, and
 * the channel reads as closed only after every sender is gone. A receiver blocked in a timed wait
 * is woken by a send from another thread. Queued or refused items are destroyed once the receiver
 * is dropped.
 */
#include "foundation/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace bw {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> second = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second.send(2));
  // Dropping one of two senders keeps the channel open, so an empty queue reads as Empty and a
  // timed wait ends in Timeout, not Closed.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);
  second.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Closed);
}

TEST(Channel, WakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send("hello");
  });
  EXPECT_EQ(rx.recv_timeout(5s).value(), "hello");
  t.join();
  EXPECT_EQ(rx.recv_timeout(5s).error(), RecvError::Closed);
}

TEST(Channel, ItemsForAGoneReceiverAreDestroyed) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(token));
  EXPECT_EQ(token.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_FALSE(tx.send(token));
  EXPECT_EQ(token.use_count(), 1);  // and a refused one is not kept either
}

}  // namespace
}  // namespace bw
