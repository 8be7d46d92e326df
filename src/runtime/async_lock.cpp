/*
 * A first-in first-out reader–writer lock for coroutines, with all bookkeeping in one LockState
 * guarded by a std::mutex. acquire takes the lock at once when free_for allows, else queues a
 * LockWaiter and suspends on its channel. release_read, release_write and abandoned waits adjust
 * the counts and call grant, whose returned waiters are woken only after the mutex is released.
 * Guards and pending waits hold their own shared_ptr to the state.
 */
#include "runtime/async_lock.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::runtime {

namespace detail {

// One queued request. grant sets granted under the state's mutex, which tells an abandoned wait
// whether to give the lock back or only leave the queue.
struct LockWaiter {
  bool writer;
  bool granted = false;
  WakeChannel channel;
  LockWaiter(bool w, const asio::any_io_executor& ex) : writer(w), channel(ex, 1) {}
};

struct LockState {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<std::shared_ptr<LockWaiter>> queue;

  // A non-empty queue makes the lock busy for newcomers of either kind, so a queued writer holds
  // back readers that arrive after it.
  bool free_for(bool want_writer) const {
    return want_writer ? !writer && readers == 0 && queue.empty() : !writer && queue.empty();
  }

  // Grants the lock to waiters at the head of the queue, in order, as far as the lock allows. Called with
  // the mutex held; returns whom to wake once it is released.
  std::vector<std::shared_ptr<LockWaiter>> grant() {
    std::vector<std::shared_ptr<LockWaiter>> woken;
    while (!queue.empty()) {
      auto& head = queue.front();
      if (head->writer) {
        if (writer || readers > 0) break;
        writer = true;
      } else {
        if (writer) break;
        ++readers;
      }
      head->granted = true;
      woken.push_back(std::move(head));
      queue.pop_front();
      // A granted writer ends the run, and an ungrantable head stops it so nobody overtakes.
      // Example: from free, the queue [reader, reader, writer] grants both readers, then the
      // writer stops on readers > 0.
      if (writer) break;
    }
    return woken;
  }
};

namespace {

void wake_all(std::vector<std::shared_ptr<LockWaiter>>& woken) {
  for (auto& w : woken) wake(w->channel);
}

// Suspends until `waiter` is granted. However the wait ends without being seen through (cancelled,
// destroyed), the waiter leaves the queue or gives back what it was granted.
asio::awaitable<void> wait_granted(std::shared_ptr<LockState> state, std::shared_ptr<LockWaiter> waiter) {
  // The destructor runs however the frame ends, and done is set only after the receive completes.
  // A cancelled or destroyed wait that was already granted returns its hold, and one still queued
  // removes itself; either way the lock is then passed on.
  struct Abandon {
    LockState& state;
    LockWaiter& waiter;
    bool done = false;
    ~Abandon() {
      if (done) return;
      std::vector<std::shared_ptr<LockWaiter>> woken;
      {
        std::lock_guard lock(state.mutex);
        if (waiter.granted) {
          if (waiter.writer) state.writer = false; else --state.readers;
        } else {
          std::erase_if(state.queue, [this](const auto& w) { return w.get() == &waiter; });
        }
        woken = state.grant();
      }
      wake_all(woken);
    }
  } abandon{*state, *waiter};
  co_await waiter->channel.async_receive(asio::use_awaitable);
  abandon.done = true;
}

// Takes the lock at once when free, else queues a waiter and waits for it.
asio::awaitable<void> acquire(std::shared_ptr<LockState> state, bool writer) {
  std::shared_ptr<LockWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->free_for(writer)) {
      if (writer) state->writer = true; else ++state->readers;
      co_return;
    }
  }
  // The mutex is released while the executor is fetched, so the state is checked again before
  // queueing.
  waiter = std::make_shared<LockWaiter>(writer, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->free_for(writer)) {
      if (writer) state->writer = true; else ++state->readers;
      co_return;
    }
    state->queue.push_back(waiter);
  }
  co_await wait_granted(state, waiter);
}

}  // namespace

void release_read(LockState& state) {
  std::vector<std::shared_ptr<LockWaiter>> woken;
  {
    std::lock_guard lock(state.mutex);
    --state.readers;
    woken = state.grant();
  }
  wake_all(woken);
}

void release_write(LockState& state) {
  std::vector<std::shared_ptr<LockWaiter>> woken;
  {
    std::lock_guard lock(state.mutex);
    state.writer = false;
    woken = state.grant();
  }
  wake_all(woken);
}

}  // namespace detail

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::LockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  // Moving state_ out empties the guard first, so the release happens once even if unlock is
  // called again or the destructor follows.
  if (auto s = std::move(state_)) detail::release_read(*s);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto s = std::move(state_)) detail::release_write(*s);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto state = state_;
  co_await detail::acquire(state, false);
  co_return ReadGuard(std::move(state));
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  co_await detail::acquire(state, true);
  co_return WriteGuard(std::move(state));
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  // Fails while anyone is queued, even when only readers hold the lock, to keep arrival order.
  if (!state_->free_for(false)) return {};
  ++state_->readers;
  return ReadGuard(state_);
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->free_for(true)) return {};
  state_->writer = true;
  return WriteGuard(state_);
}

}  // namespace corvanelle::runtime
