/*
 * Holds what senders queue for the io thread under one mutex, with an atomic count of queued Data
 * bytes checked against an adjustable budget. A Data send reserves its bytes first, then pushes
 * under the item cap, and gives the reservation back if it is refused. take and end subtract the
 * bytes of the Data items they remove, then notify room_, which wait_for_room sleeps on.
 */
#include "transport/relay/relay_outbound_queue.h"

namespace bw {

namespace {
Status full() { return fail(ErrorKind::WouldBlock, "relay outbound queue full"); }
Status gone() { return fail(ErrorKind::BrokenPipe, "relay connection is gone"); }
}  // namespace

RelayOutboundQueue::Push RelayOutboundQueue::push(RelayOutbound& item, bool bounded) {
  {
    std::lock_guard lock(mu_);
    // Gone is checked before Full, so an ended consumer reports BrokenPipe even when the queue is
    // full. An unbounded push (Close) skips the item cap.
    if (consumer_ended_) return Push::Gone;
    if (bounded && items_.size() >= RELAY_OUTBOUND_CAPACITY) return Push::Full;
    items_.push_back(std::move(item));
  }
  if (wake_) wake_();
  return Push::Ok;
}

bool RelayOutboundQueue::reserve_bytes(std::uint64_t len) {
  // Reserve first, so concurrent senders can never pass the budget together.
  // A message larger than the whole budget is let in alone, so that it is
  // delayed, never refused for good.
  const std::uint64_t before = queued_bytes_.fetch_add(len);
  // With the default budget of 262144: before 0 and len 300000 passes alone, while before 200000
  // and len 100000 sums to 300000, over the budget, so the addition is undone. The last test
  // catches a sum that wraps around.
  if ((before != 0 && before + len > byte_limit_.load()) || before + len < before) {
    queued_bytes_.fetch_sub(len);
    return false;
  }
  return true;
}

Status RelayOutboundQueue::push_reserved(RelayOutbound& item, std::uint64_t len) {
  const Push result = push(item, true);
  if (result == Push::Ok) return {};
  // A refused item was not moved, so only the reservation needs giving back.
  queued_bytes_.fetch_sub(len);
  return result == Push::Full ? full() : gone();
}

Status RelayOutboundQueue::try_send_data(std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  if (!reserve_bytes(len)) return full();
  RelayOutbound item;
  item.kind = RelayOutbound::Kind::Data;
  item.bytes.assign(bytes.begin(), bytes.end());
  return push_reserved(item, len);
}

Status RelayOutboundQueue::try_send_owned_data(std::vector<std::uint8_t>& bytes) {
  const std::uint64_t len = bytes.size();
  if (!reserve_bytes(len)) return full();
  RelayOutbound item;
  item.kind = RelayOutbound::Kind::Data;
  item.bytes.swap(bytes);
  Status queued = push_reserved(item, len);
  if (!queued) item.bytes.swap(bytes);  // refused: the caller keeps its bytes
  return queued;
}

Status RelayOutboundQueue::try_send_signal(JsonValue payload) {
  RelayOutbound item;
  item.kind = RelayOutbound::Kind::Signal;
  item.payload = std::move(payload);
  switch (push(item, true)) {
    case Push::Ok:
      return {};
    case Push::Full:
      return full();
    case Push::Gone:
      break;
  }
  return gone();
}

void RelayOutboundQueue::push_close() {
  RelayOutbound close;
  (void)push(close, false);
}

void RelayOutboundQueue::mark_owner_gone() {
  {
    std::lock_guard lock(mu_);
    owner_gone_ = true;
  }
  if (wake_) wake_();
}

RelayOutboundQueue::Taken RelayOutboundQueue::take() {
  Taken out;
  {
    std::lock_guard lock(mu_);
    // Reported even when the queue is empty, so the consumer learns the owner let go once it has
    // drained everything.
    out.owner_gone = owner_gone_;
    if (items_.empty()) return out;
    out.item = std::move(items_.front());
    items_.pop_front();
    // Only Data items were counted by reserve_bytes, so Signal and Close leave the count alone.
    if (out.item->kind == RelayOutbound::Kind::Data) queued_bytes_.fetch_sub(out.item->bytes.size());
  }
  room_.notify_all();
  return out;
}

bool RelayOutboundQueue::wait_for_room(std::uint64_t len, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto fits = [&] {
    const std::uint64_t queued = queued_bytes_.load();
    // The same byte rule as reserve_bytes, where an empty budget admits any size, plus the item
    // cap.
    return items_.size() < RELAY_OUTBOUND_CAPACITY && (queued == 0 || queued + len <= byte_limit_.load());
  };
  room_.wait_for(lock, limit, [&] { return consumer_ended_ || fits(); });
  // Tested again because wait_for also returns on timeout; an ended consumer always gives false.
  return !consumer_ended_ && fits();
}

void RelayOutboundQueue::set_byte_limit(std::uint64_t bytes) {
  {
    // Under the lock, so a sender that has just found no room is already
    // waiting when it is told.
    std::lock_guard lock(mu_);
    byte_limit_.store(bytes);
  }
  room_.notify_all();
}

void RelayOutboundQueue::end() {
  std::deque<RelayOutbound> dropped;
  {
    std::lock_guard lock(mu_);
    consumer_ended_ = true;
    spare_.clear();
    // Swapped out so the dropped items are freed after the lock is released.
    dropped.swap(items_);
    for (const RelayOutbound& item : dropped) {
      if (item.kind == RelayOutbound::Kind::Data) queued_bytes_.fetch_sub(item.bytes.size());
    }
  }
  room_.notify_all();
}

}  // namespace bw

namespace bw {

std::vector<std::uint8_t> RelayOutboundQueue::spare_buffer() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void RelayOutboundQueue::recycle(std::vector<std::uint8_t> bytes) {
  // An empty or oversized buffer is never kept; after end, or once RELAY_SPARE_BUFFERS are held,
  // the buffer is simply freed.
  if (bytes.capacity() == 0 || bytes.capacity() > RELAY_SPARE_BUFFER_MAX_BYTES) return;
  std::lock_guard lock(mu_);
  if (consumer_ended_ || spare_.size() >= RELAY_SPARE_BUFFERS) return;
  spare_.push_back(std::move(bytes));
}

}  // namespace bw
