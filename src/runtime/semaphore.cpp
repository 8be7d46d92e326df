/*
 * Keeps the free count, the closed flag and the FIFO queue of waiters in a SemaphoreState that the
 * semaphore, its permits and pending waits share by shared_ptr. A permit or a wait may therefore
 * outlive the AsyncSemaphore. acquire takes a permit at once when one is free and nobody is
 * queued. Otherwise it queues a waiter, whose capacity-1 channel is signalled after grant() or
 * close() has set its outcome. Each path that frees a permit runs grant() under the mutex and
 * wakes the granted waiters only after unlocking.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::runtime {

namespace detail {

struct SemaphoreWaiter {
  // Written only under the state's mutex. Granted or refused is set before the waiter's channel is
  // signalled.
  enum class Outcome { waiting, granted, refused };
  Outcome outcome = Outcome::waiting;
  WakeChannel channel;
  explicit SemaphoreWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
};

struct SemaphoreState {
  std::mutex mutex;
  std::size_t free = 0;
  bool closed = false;
  std::deque<std::shared_ptr<SemaphoreWaiter>> queue;

  // Hands free permits to the head of the queue. Called with the mutex held; returns whom to wake.
  std::vector<std::shared_ptr<SemaphoreWaiter>> grant() {
    std::vector<std::shared_ptr<SemaphoreWaiter>> woken;
    // For example, with 2 free permits and 3 queued waiters, the first two are granted and
    // removed, and the third stays at the head with free at 0.
    while (free > 0 && !queue.empty()) {
      --free;
      queue.front()->outcome = SemaphoreWaiter::Outcome::granted;
      woken.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return woken;
  }
};

namespace {

void wake_all(std::vector<std::shared_ptr<SemaphoreWaiter>>& woken) {
  for (auto& w : woken) wake(w->channel);
}

void give_back(SemaphoreState& state) {
  std::vector<std::shared_ptr<SemaphoreWaiter>> woken;
  {
    std::lock_guard lock(state.mutex);
    ++state.free;
    woken = state.grant();
  }
  wake_all(woken);
}

// Suspends until the waiter is granted or refused. A wait that ends without being seen through (cancelled,
// destroyed) leaves the queue, or gives back the permit it was granted.
asio::awaitable<bool> wait_granted(std::shared_ptr<SemaphoreState> state, std::shared_ptr<SemaphoreWaiter> waiter) {
  // Runs when the coroutine frame is destroyed or the receive throws, for example when cancelled,
  // before done is set.
  struct Abandon {
    SemaphoreState& state;
    SemaphoreWaiter& waiter;
    bool done = false;
    ~Abandon() {
      if (done) return;
      std::vector<std::shared_ptr<SemaphoreWaiter>> woken;
      {
        std::lock_guard lock(state.mutex);
        // A grant the caller never saw returns its permit, which grant() may pass straight to the
        // next waiter. A waiter still waiting is only removed from the queue.
        if (waiter.outcome == SemaphoreWaiter::Outcome::granted) {
          ++state.free;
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
  std::lock_guard lock(state->mutex);
  co_return waiter->outcome == SemaphoreWaiter::Outcome::granted;
}

}  // namespace

}  // namespace detail

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->free = permits;
}

AsyncSemaphore::~AsyncSemaphore() { close(); }

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto s = std::move(state_)) detail::give_back(*s);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  auto state = state_;
  std::shared_ptr<detail::SemaphoreWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::nullopt;
    // A free permit is taken only when the queue is empty, which keeps arrival order: a newcomer
    // never overtakes a queued waiter.
    if (state->free > 0 && state->queue.empty()) {
      --state->free;
      co_return Permit(state);
    }
  }
  // Getting the executor needs a co_await, so it happens outside the lock. The checks are then
  // repeated, because the state may have changed meanwhile.
  waiter = std::make_shared<detail::SemaphoreWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::nullopt;
    if (state->free > 0 && state->queue.empty()) {
      --state->free;
      co_return Permit(state);
    }
    state->queue.push_back(waiter);
  }
  const bool granted = co_await detail::wait_granted(state, waiter);
  if (!granted) co_return std::nullopt;
  co_return Permit(std::move(state));
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->free == 0 || !state_->queue.empty()) return {};
  --state_->free;
  return Permit(state_);
}

void AsyncSemaphore::close() {
  std::vector<std::shared_ptr<detail::SemaphoreWaiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    // Each queued waiter sees refused once it is woken after the unlock, and its acquire answers
    // nullopt.
    for (auto& w : state_->queue) w->outcome = detail::SemaphoreWaiter::Outcome::refused;
    woken.assign(state_->queue.begin(), state_->queue.end());
    state_->queue.clear();
  }
  detail::wake_all(woken);
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace corvanelle::runtime
