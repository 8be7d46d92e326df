/*
 * Provides an outgoing queue of text frames shared by several senders, each limited by its own
 * byte budget. Every FrameSender shares the queue's state and owns a SenderState, and the queue's
 * single mutex guards all counters, entries and wait lists. A send that is not admitted registers
 * a wake channel and waits. try_pop removes the front entry, releases its sender's share and wakes
 * that sender's waiting sends so they check again. Closing a sender or the queue wakes its
 * waiters, which then return false.
 */
#include "relay/outgoing.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::relay {

namespace detail {

using runtime::detail::WakeChannel;

struct SenderState {
  // The budget is in bytes of text. The counters hold only this sender's entries that have not yet
  // been popped.
  std::size_t budget = 0;
  std::size_t waiting_bytes = 0;   // of this sender's texts in the queue
  std::size_t waiting_frames = 0;
  bool closed = false;
  std::vector<std::shared_ptr<WakeChannel>> blocked;  // sends waiting for room
};

struct Entry {
  std::string text;
  std::shared_ptr<SenderState> sender;
};

struct OutgoingState {
  std::mutex mutex;
  bool closed = false;
  std::deque<Entry> entries;
  std::function<void()> on_push;

  static void wake_all(std::vector<std::shared_ptr<WakeChannel>>& woken) {
    for (auto& w : woken) runtime::detail::wake(*w);
  }
};

}  // namespace detail

namespace {

// A sender with nothing queued admits any size, even one over budget, so a large frame cannot wait
// forever. Otherwise, with budget 100 and 60 bytes waiting, 40 bytes fit and 50 do not. The first
// test keeps the subtraction from wrapping once an oversized frame has pushed waiting_bytes past
// the budget.
bool admits(const detail::SenderState& s, std::size_t size) {
  return s.waiting_frames == 0 || (s.waiting_bytes <= s.budget && size <= s.budget - s.waiting_bytes);
}

}  // namespace

asio::awaitable<bool> FrameSender::send(std::string text) const {
  // Local copies of the shared pointers keep both states alive across suspensions.
  const auto queue = queue_;
  const auto self = self_;
  // A default-constructed sender has no queue, so its sends fail at once.
  if (!queue || !self) co_return false;
  std::shared_ptr<detail::WakeChannel> channel;
  for (;;) {
    {
      std::unique_lock lock(queue->mutex);
      if (queue->closed || self->closed) co_return false;
      if (admits(*self, text.size())) {
        self->waiting_bytes += text.size();
        ++self->waiting_frames;
        queue->entries.push_back({std::move(text), self});
        // The callback is copied and called after unlocking, so it may use the queue without
        // deadlocking on the mutex.
        auto notify = queue->on_push;
        lock.unlock();
        if (notify) notify();
        co_return true;
      }
      // One channel is made per send and reused on every retry.
      if (!channel) channel = std::make_shared<detail::WakeChannel>(co_await asio::this_coro::executor, 1);
      // Registration happens under the same lock as the failed admission check, so a pop that
      // follows always finds the channel to wake.
      self->blocked.push_back(channel);
    }
    // Leaves the list of blocked sends however the wait ends.
    struct Unregister {
      detail::OutgoingState& queue;
      detail::SenderState& self;
      const detail::WakeChannel* channel;
      // This runs however the wait ends: by a wake, an exception or the coroutine being destroyed.
      // The wait list cannot hold a channel that is already gone.
      ~Unregister() {
        std::lock_guard lock(queue.mutex);
        std::erase_if(self.blocked, [this](const auto& w) { return w.get() == channel; });
      }
    } unregister{*queue, *self, channel.get()};
    // After a wake the loop checks closure and admission again, and a send still refused registers
    // again.
    co_await channel->async_receive(asio::use_awaitable);
  }
}

asio::awaitable<bool> FrameSender::send(const C2S& frame) const { return send(write_c2s_frame(frame)); }

void FrameSender::close() const {
  if (!queue_ || !self_) return;
  std::vector<std::shared_ptr<detail::WakeChannel>> woken;
  {
    std::lock_guard lock(queue_->mutex);
    // Only this sender is closed. Its frames already queued stay in the queue and can still be
    // popped.
    self_->closed = true;
    woken.swap(self_->blocked);
  }
  detail::OutgoingState::wake_all(woken);
}

bool FrameSender::is_closed() const {
  if (!queue_ || !self_) return true;
  std::lock_guard lock(queue_->mutex);
  return queue_->closed || self_->closed;
}

OutgoingQueue::OutgoingQueue(std::function<void()> on_push) : state_(std::make_shared<detail::OutgoingState>()) {
  state_->on_push = std::move(on_push);
}

OutgoingQueue::~OutgoingQueue() { close(); }

// Each call makes a new SenderState. Copies of one sender share the same budget and counters.
FrameSender OutgoingQueue::sender(std::size_t budget) {
  FrameSender s;
  s.queue_ = state_;
  s.self_ = std::make_shared<detail::SenderState>();
  s.self_->budget = budget;
  return s;
}

std::optional<std::string> OutgoingQueue::try_pop() {
  std::vector<std::shared_ptr<detail::WakeChannel>> woken;
  std::optional<std::string> text;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->entries.empty()) return std::nullopt;
    auto entry = std::move(state_->entries.front());
    state_->entries.pop_front();
    entry.sender->waiting_bytes -= entry.text.size();
    --entry.sender->waiting_frames;
    // Every send waiting on this sender is woken, not just one. Only those that now fit get in.
    woken.swap(entry.sender->blocked);
    text = std::move(entry.text);
  }
  detail::OutgoingState::wake_all(woken);
  return text;
}

bool OutgoingQueue::empty() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.empty();
}

void OutgoingQueue::close() {
  std::vector<std::shared_ptr<detail::WakeChannel>> woken;
  std::deque<detail::Entry> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // A second close does nothing, and the destructor relies on this.
    if (state_->closed) return;
    state_->closed = true;
    dropped.swap(state_->entries);
    for (auto& e : dropped) {
      // Counters are zeroed for the dropped entries. Woken sends see `closed` and return false.
      e.sender->waiting_bytes = 0;
      e.sender->waiting_frames = 0;
      std::move(e.sender->blocked.begin(), e.sender->blocked.end(), std::back_inserter(woken));
      e.sender->blocked.clear();
    }
    // Once closed, no further push callback can run.
    state_->on_push = nullptr;
  }
  detail::OutgoingState::wake_all(woken);
}

// A push stream with a stream pool takes one permit from that pool only. Any other request takes a
// server permit when there is a server pool, then a shared permit. A failed acquisition, or no
// shared pool, gives nullopt.
asio::awaitable<std::optional<RequestPermit>> acquire_request_permit(const RelayedRequestContext& context,
                                                                    bool push_stream) {
  RequestPermit held;
  if (push_stream && context.stream_permits) {
    auto permit = co_await context.stream_permits->acquire();
    if (!permit) co_return std::nullopt;
    held.shared = std::move(*permit);
    co_return held;
  }
  if (context.server_permits) {
    auto permit = co_await context.server_permits->acquire();
    if (!permit) co_return std::nullopt;
    held.server = std::move(*permit);
  }
  if (!context.permits) co_return std::nullopt;
  auto permit = co_await context.permits->acquire();
  if (!permit) co_return std::nullopt;
  held.shared = std::move(*permit);
  co_return held;
}

}  // namespace corvanelle::relay
