/*
 * Keeps the value, the closed flag and the waiter list under one mutex shared by the sender and
 * all receivers. Each change goes through update, which changes the state and takes the waiters
 * under the mutex, then wakes them once it is released; changed() looks at the state again on each
 * wake.
 */
#include "runtime/watch.hpp"

#include <mutex>

#include "runtime/waiters.hpp"

namespace corvanelle::runtime {

namespace detail {

struct CounterState {
  std::mutex mutex;
  std::uint64_t value = 0;
  bool closed = false;
  WaiterList waiters;

  template <class Change>
  void update(Change change) {
    WaiterList::Woken woken;
    {
      std::lock_guard lock(mutex);
      // Once closed nothing changes and nobody is woken again; any wait still pending sees the
      // closed flag on its next look.
      if (closed) return;
      change(*this);
      woken.take(waiters);
    }
    woken.wake();
  }
};

}  // namespace detail

CounterSender& CounterSender::operator=(CounterSender&& other) noexcept {
  if (this != &other) {
    // The counter this sender held is closed first, exactly as when the sender is dropped.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CounterSender::~CounterSender() { close(); }

void CounterSender::increment() {
  if (state_) state_->update([](detail::CounterState& s) { ++s.value; });
}

void CounterSender::close() {
  // Moving state_ out first makes a second close, or the destructor after one, find no state and
  // do nothing.
  if (auto state = std::move(state_)) state->update([](detail::CounterState& s) { s.closed = true; });
}

std::uint64_t CounterReceiver::value() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool CounterReceiver::is_closed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool CounterReceiver::has_changed() const { return value() != seen_; }

void CounterReceiver::mark_seen() { seen_ = value(); }

asio::awaitable<bool> CounterReceiver::changed() {
  // The state is held by this frame, so the wait stays valid whatever happens to the receiver's copies.
  const std::shared_ptr<detail::CounterState> state = state_;
  if (!state) {
    // Never changes: wait until abandoned.
    co_await until_abandoned();
    co_return false;
  }
  bool changed = false;
  co_await state->waiters.wait_until(state->mutex, [&] {
    // Closed takes precedence over a pending change: an increment followed by close ends the wait
    // with false.
    if (state->closed) return true;
    if (state->value == seen_) return false;
    seen_ = state->value;
    changed = true;
    return true;
  });
  co_return changed;
}

std::pair<CounterSender, CounterReceiver> counter_pair() {
  auto state = std::make_shared<detail::CounterState>();
  return {CounterSender(state), CounterReceiver(state)};
}

}  // namespace corvanelle::runtime
