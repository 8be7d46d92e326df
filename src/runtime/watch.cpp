#include "runtime/watch.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::runtime {

namespace detail {

struct CounterState {
  std::mutex mutex;
  std::uint64_t value = 0;
  bool closed = false;
  std::vector<std::shared_ptr<WakeChannel>> waiters;

  template <class Change>
  void update(Change change) {
    std::vector<std::shared_ptr<WakeChannel>> woken;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      change(*this);
      woken.swap(waiters);
    }
    for (auto& w : woken) wake(*w);
  }
};

}  // namespace detail

CounterSender& CounterSender::operator=(CounterSender&& other) noexcept {
  if (this != &other) {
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
  auto channel = std::make_shared<detail::WakeChannel>(co_await asio::this_coro::executor, 1);
  if (!state) {
    // Never changes: wait until abandoned.
    co_await channel->async_receive(asio::use_awaitable);
    co_return false;
  }
  struct Unregister {
    detail::CounterState& state;
    const detail::WakeChannel* channel;
    ~Unregister() {
      std::lock_guard lock(state.mutex);
      std::erase_if(state.waiters, [this](const auto& w) { return w.get() == channel; });
    }
  } unregister{*state, channel.get()};
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return false;
      if (state->value != seen_) {
        seen_ = state->value;
        co_return true;
      }
      state->waiters.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
  }
}

std::pair<CounterSender, CounterReceiver> counter_pair() {
  auto state = std::make_shared<detail::CounterState>();
  return {CounterSender(state), CounterReceiver(state)};
}

}  // namespace corvanelle::runtime
