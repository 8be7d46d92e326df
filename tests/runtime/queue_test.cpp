// The bounded queue between a transport's reading task and the session: a full queue holds the producer
// back instead of growing, and closing either side releases whoever waits.
#include "runtime/queue.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono_literals;

struct Seen {
  bool third_waited = false;      // the third push did not complete while the queue was full
  bool third_went_in = false;     // and completed once one item was taken
  std::vector<int> taken;
  bool push_after_close = true;
};

asio::awaitable<Seen> fill_and_drain(std::shared_ptr<MessageQueue<int>> q) {
  Seen out;
  co_await q->push(1);
  co_await q->push(2);
  auto third = co_await race_within(q->push(3), 50ms);
  out.third_waited = std::holds_alternative<Ended>(third);
  out.taken.push_back(*co_await q->pop());
  out.third_went_in = co_await q->push(3);
  out.taken.push_back(*co_await q->pop());
  out.taken.push_back(*co_await q->pop());
  q->close_receiver();
  out.push_after_close = co_await q->push(4);
  co_return out;
}

TEST(MessageQueue, AFullQueueHoldsTheProducerBack) {
  auto q = std::make_shared<MessageQueue<int>>(2);
  auto seen = block_on(fill_and_drain(q));
  EXPECT_TRUE(seen.third_waited);
  EXPECT_TRUE(seen.third_went_in);
  EXPECT_EQ(seen.taken, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(seen.push_after_close);
  EXPECT_FALSE(q->try_push(5));
}

asio::awaitable<std::vector<std::optional<int>>> drain_after_sender_closed(std::shared_ptr<MessageQueue<int>> q) {
  std::vector<std::optional<int>> out;
  out.push_back(co_await q->pop());
  out.push_back(co_await q->pop());
  co_return out;
}

TEST(MessageQueue, ClosingTheSenderLetsTheQueuedItemsThrough) {
  auto q = std::make_shared<MessageQueue<int>>();
  EXPECT_TRUE(q->try_push(7));
  q->close_sender();
  EXPECT_FALSE(q->try_push(8));
  auto out = block_on(drain_after_sender_closed(q));
  EXPECT_EQ(out, (std::vector<std::optional<int>>{7, std::nullopt}));
}

asio::awaitable<bool> push_once_room(std::shared_ptr<MessageQueue<int>> q) { co_return co_await q->push(2); }

// A consumer that never waits on the queue (it is woken otherwise) takes what is there, and that makes room.
TEST(MessageQueue, TakingWithoutWaiting) {
  auto q = std::make_shared<MessageQueue<int>>(1);
  EXPECT_EQ(q->try_pop(), std::nullopt);
  EXPECT_TRUE(q->try_push(1));
  std::optional<int> taken;
  std::jthread taker([q, &taken] {
    std::this_thread::sleep_for(5ms);  // most often, the push below waits by then
    taken = q->try_pop();
  });
  EXPECT_TRUE(block_on(push_once_room(q)));  // ends once the taker made room
  taker.join();
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(q->try_pop(), 2);
  EXPECT_TRUE(q->try_push(3));
  q->close_receiver();
  EXPECT_EQ(q->try_pop(), std::nullopt);
  EXPECT_EQ(q->size(), 0u);
}

}  // namespace
}  // namespace corvanelle::runtime
