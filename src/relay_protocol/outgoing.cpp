/*
 * Keeps the queue and the counters of every sender under one mutex, the queue's. A send waits on
 * its sender's waiter list until its text is admitted or something is closed, appends the text,
 * and calls on_push once the lock is released; try_pop gives the popped bytes back to their sender
 * and wakes its waiters; close drops every entry and wakes their senders. acquire_request_permit
 * takes the semaphores of one relayed request.
 */
#include "relay_protocol/outgoing.hpp"

#include <deque>
#include <mutex>

#include "runtime/waiters.hpp"

namespace corvanelle::relay_protocol {

namespace detail {

using runtime::WaiterList;

struct SenderState {
  std::size_t budget = 0;
  std::size_t waiting_bytes = 0;   // of this sender's texts in the queue
  std::size_t waiting_frames = 0;
  bool closed = false;
  WaiterList blocked;  // sends waiting for room, under the queue's mutex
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
};

}  // namespace detail

namespace {

bool admits(const detail::SenderState& s, std::size_t size) {
  // Example with a budget of 1 MiB and 900 KiB waiting: a 200 KiB text waits, a 100 KiB one is
  // queued. An empty sender admits any size, which can push waiting_bytes past the budget; the
  // `<=` test keeps the subtraction from wrapping then.
  return s.waiting_frames == 0 || (s.waiting_bytes <= s.budget && size <= s.budget - s.waiting_bytes);
}

}  // namespace

asio::awaitable<bool> FrameSender::send(std::string text) const {
  // Local copies keep both states alive across the wait.
  const auto queue = queue_;
  const auto self = self_;
  if (!queue || !self) co_return false;
  bool queued = false;
  std::function<void()> notify;
  co_await self->blocked.wait_until(queue->mutex, [&] {
    if (queue->closed || self->closed) return true;
    if (!admits(*self, text.size())) return false;
    self->waiting_bytes += text.size();
    ++self->waiting_frames;
    queue->entries.push_back({std::move(text), self});
    // Copied under the lock and called after it, since close clears on_push.
    notify = queue->on_push;
    queued = true;
    return true;
  });
  if (notify) notify();
  co_return queued;
}

asio::awaitable<bool> FrameSender::send(const C2S& frame) const { return send(write_c2s_frame(frame)); }

void FrameSender::close() const {
  if (!queue_ || !self_) return;
  detail::WaiterList::Woken woken;
  {
    std::lock_guard lock(queue_->mutex);
    self_->closed = true;
    woken.take(self_->blocked);
  }
  woken.wake();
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

FrameSender OutgoingQueue::sender(std::size_t budget) {
  FrameSender s;
  s.queue_ = state_;
  s.self_ = std::make_shared<detail::SenderState>();
  s.self_->budget = budget;
  return s;
}

std::optional<std::string> OutgoingQueue::try_pop() {
  detail::WaiterList::Woken woken;
  std::optional<std::string> text;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->entries.empty()) return std::nullopt;
    auto entry = std::move(state_->entries.front());
    state_->entries.pop_front();
    // The entry's own reference reaches the sender even when every FrameSender copy is gone.
    entry.sender->waiting_bytes -= entry.text.size();
    --entry.sender->waiting_frames;
    // Every blocked send of this sender is woken and checks admits again.
    woken.take(entry.sender->blocked);
    text = std::move(entry.text);
  }
  woken.wake();
  return text;
}

bool OutgoingQueue::empty() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.empty();
}

void OutgoingQueue::close() {
  detail::WaiterList::Woken woken;
  std::deque<detail::Entry> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // A second close, such as the destructor's after an explicit one, does nothing.
    if (state_->closed) return;
    state_->closed = true;
    dropped.swap(state_->entries);
    for (auto& e : dropped) {
      // Zeroed rather than subtracted, because all of the sender's queued texts are dropped here.
      e.sender->waiting_bytes = 0;
      e.sender->waiting_frames = 0;
      woken.take(e.sender->blocked);
    }
    state_->on_push = nullptr;
  }
  woken.wake();
}

asio::awaitable<std::optional<RequestPermit>> acquire_request_permit(const RelayedRequestContext& context,
                                                                    bool push_stream) {
  RequestPermit held;
  // A push stream never touches server_permits, so held.server stays empty.
  if (push_stream && context.stream_permits) {
    auto permit = co_await context.stream_permits->acquire();
    if (!permit) co_return std::nullopt;
    held.shared = std::move(*permit);
    co_return held;
  }
  // The server share comes first; if the shared acquire then fails, `held`, with the server permit
  // in it, is dropped on return.
  if (context.server_permits) {
    auto permit = co_await context.server_permits->acquire();
    if (!permit) co_return std::nullopt;
    held.server = std::move(*permit);
  }
  // Without a shared semaphore no request can run, push streams aside.
  if (!context.permits) co_return std::nullopt;
  auto permit = co_await context.permits->acquire();
  if (!permit) co_return std::nullopt;
  held.shared = std::move(*permit);
  co_return held;
}

}  // namespace corvanelle::relay_protocol
