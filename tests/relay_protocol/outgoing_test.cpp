/*
 * Tests OutgoingQueue and its FrameSender handles: frames from several senders leave in the order
 * they were queued. Each sender has its own byte budget for frames not yet popped, and closing a
 * sender or the whole queue drops frames and wakes waiting sends. Scenario runs every send as a
 * coroutine on a private io_context and polls after each step, so a test sees exactly which sends
 * finished and which are still suspended on a budget.
 */
#include "relay_protocol/outgoing.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvanelle::relay_protocol {
namespace {

// Senders on a private single-threaded loop, so each step is seen through before the next.
struct Scenario {
  asio::io_context context;
  int pushes = 0;
  // The queue runs this callback on each push; counting calls lets a test check that three sends
  // gave three notifications.
  OutgoingQueue queue{[this] { ++pushes; }};
  std::vector<std::string> results;  // "<text>:queued" or "<text>:dropped", in the order the sends ended

  void poll() {
    context.restart();  // the loop stops whenever it runs out of work
    context.poll();
  }

  void send(const FrameSender& sender, std::string text) {
    // Detached spawn followed by a poll: the send runs until it either finishes or suspends
    // waiting for budget, and stays suspended across later steps.
    asio::co_spawn(context, run(sender, std::move(text)), asio::detached);
    poll();
  }
  asio::awaitable<void> run(FrameSender sender, std::string text) {
    // send yields true when the frame was queued and false when it was dropped because the sender
    // or queue is closed.
    const bool queued = co_await sender.send(text);
    results.push_back(text + (queued ? ":queued" : ":dropped"));
  }
  // Drains every queued frame, then polls so that senders waiting for the bytes just freed can
  // resume and finish.
  std::string popped() {
    std::string out;
    while (auto t = queue.try_pop()) out += *t + " ";
    poll();
    return out;
  }
  // Returns and clears the finished sends, so each check sees only what ended since the previous
  // one.
  std::string ended() {
    std::string out;
    for (auto& r : results) out += r + " ";
    results.clear();
    return out;
  }
};

TEST(OutgoingQueue, FramesLeaveInQueueOrderAcrossSenders) {
  Scenario s;
  auto a = s.queue.sender();
  auto b = s.queue.sender();
  s.send(a, "a1");
  s.send(b, "b1");
  s.send(a, "a2");
  EXPECT_EQ(s.pushes, 3);
  EXPECT_EQ(s.popped(), "a1 b1 a2 ");
  EXPECT_TRUE(s.queue.empty());
}

// Budget 10 per sender. The 12-byte frame is admitted because that sender has nothing waiting, and
// then "s2" must wait. After the pop, "s2", "s3", "s4" and "s5" total 8 bytes and fit. "123456"
// would make 14 bytes, so it waits until popped() frees them.
TEST(OutgoingQueue, ASenderWaitsWhileItsBudgetIsFullAndOthersAreNotHeldBack) {
  Scenario s;
  auto slow = s.queue.sender(10);
  auto other = s.queue.sender(10);
  s.send(slow, std::string(12, 'x'));  // over the budget, but nothing of it waits yet: admitted
  s.send(slow, "s2");                  // waits
  s.send(other, "o1");                 // another sender's budget is its own
  EXPECT_EQ(s.ended(), std::string(12, 'x') + ":queued o1:queued ");
  EXPECT_EQ(s.queue.try_pop(), std::string(12, 'x'));
  s.poll();
  EXPECT_EQ(s.ended(), "s2:queued ") << "popping gave the bytes back";
  s.send(slow, "s3");
  s.send(slow, "s4");
  s.send(slow, "s5");
  EXPECT_EQ(s.ended(), "s3:queued s4:queued s5:queued ") << "small frames fit together";
  s.send(slow, "123456");
  EXPECT_EQ(s.ended(), "");
  EXPECT_EQ(s.popped(), "o1 s2 s3 s4 s5 ");
  EXPECT_EQ(s.ended(), "123456:queued ");
  EXPECT_EQ(s.popped(), "123456 ");
}

// With a budget of 4, "first" (5 bytes) is admitted into an empty budget and "waits" is held, so
// the close has a suspended send to end.
TEST(OutgoingQueue, ClosingASenderOrTheQueueDropsFramesAndEndsWaits) {
  struct Case {
    const char* name;
    bool close_queue;  // else only the sender
    std::string after_close;  // what the queue still yields
  };
  const Case cases[] = {
      {"sender closed: its queued frame stays, later ones are dropped", false, "first other "},
      {"queue closed: everything is dropped", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    auto sender = s.queue.sender(4);
    auto other = s.queue.sender();
    s.send(sender, "first");
    s.send(sender, "waits");
    s.send(other, "other");
    EXPECT_EQ(s.ended(), "first:queued other:queued ");
    if (c.close_queue) {
      s.queue.close();
    } else {
      sender.close();
    }
    s.poll();
    EXPECT_EQ(s.ended(), "waits:dropped ");
    s.send(sender, "late");
    EXPECT_EQ(s.ended(), "late:dropped ");
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(other.is_closed(), c.close_queue);
    EXPECT_EQ(s.popped(), c.after_close);
  }
}

// A default-constructed sender has no queue, so it reports closed and drops each frame.
TEST(OutgoingQueue, ASenderWithoutQueueDropsEverything) {
  Scenario s;
  FrameSender none;
  s.send(none, "x");
  EXPECT_EQ(s.ended(), "x:dropped ");
  EXPECT_TRUE(none.is_closed());
}

// Sending a C2S value queues the same text that write_c2s_frame gives for it.
TEST(OutgoingQueue, FramesAreQueuedAsTheirText) {
  Scenario s;
  auto sender = s.queue.sender();
  auto send_frame = [&](C2S frame) {
    asio::co_spawn(
        s.context, [](FrameSender out, C2S f) -> asio::awaitable<void> { co_await out.send(f); }(sender, std::move(frame)),
        asio::detached);
    s.poll();
  };
  send_frame(c2s::HttpEnd{1, "r1"});
  EXPECT_EQ(s.queue.try_pop(), R"({"type":"http_end","v":1,"requestId":"r1"})");
}

}  // namespace
}  // namespace corvanelle::relay_protocol
