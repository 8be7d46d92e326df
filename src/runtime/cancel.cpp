#include "runtime/cancel.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/waiters.hpp"

namespace corvanelle::runtime {

namespace detail {

struct CancelState {
  std::mutex mutex;
  bool changed = false;  // a value was sent or the flag closed
  WaiterList waiters;

  // Marks the flag changed and wakes every waiter.
  void change() {
    WaiterList::Woken woken;
    {
      std::lock_guard lock(mutex);
      if (changed) return;
      changed = true;
      woken.take(waiters);
    }
    woken.wake();
  }
};

}  // namespace detail

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { close(); }

bool CancelSender::feeds(const CancelReceiver& receiver) const { return state_ && state_ == receiver.state_; }

void CancelSender::cancel() {
  if (state_) state_->change();
}

void CancelSender::close() {
  if (auto state = std::move(state_)) state->change();
}

bool CancelReceiver::is_cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->changed;
}

namespace {

// The wait holds its own reference to the state (in its condition), so it stays valid even when the receiver
// it came from is gone before the wait is awaited.
asio::awaitable<void> wait_on(std::shared_ptr<detail::CancelState> state) {
  if (!state) return until_abandoned();  // never cancelled
  auto& waiters = state->waiters;
  auto& mutex = state->mutex;
  return waiters.wait_until(mutex, [state = std::move(state)] { return state->changed; });
}

}  // namespace

asio::awaitable<void> CancelReceiver::wait() const { return wait_on(state_); }

std::pair<CancelSender, CancelReceiver> cancel_pair() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

namespace {

asio::awaitable<std::optional<std::monostate>> completed(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<bool> race(asio::awaitable<void> op, CancelReceiver flag) {
  if (flag.is_cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = completed(std::move(op));
  auto waited = detail::flag_wait(ex, flag);
  auto [first, outcome] = co_await detail::first_of<std::monostate>(std::move(wrapped), std::move(waited));
  if (first != 0) co_return false;
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return true;
}

asio::awaitable<bool> sleep_or_cancel(CancelReceiver flag, std::chrono::milliseconds duration) {
  if (flag.is_cancelled()) co_return true;
  if (duration <= std::chrono::milliseconds::zero()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto elapsed = timer.async_wait(asio::use_awaitable);
  const bool ran_out = co_await race(std::move(elapsed), flag);
  // The time ran out; a flag that changed at that same moment still counts.
  co_return !ran_out || flag.is_cancelled();
}

}  // namespace corvanelle::runtime
