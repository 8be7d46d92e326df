// The cancellation flag of a long-lived task: a watched boolean with one sending side and any number of
// receiving copies. It starts false. `cancel()` sends true; dropping or closing the sender closes the flag.
// Either change ends every wait on the flag, present and future.
// The coroutines here take the receiver by value (a cheap shared handle), so an awaitable never refers to
// a receiver that is gone by the time it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct CancelState;
}

class CancelReceiver;

class CancelSender {
 public:
  CancelSender() = default;  // a sender without a flag; cancel() and close() do nothing
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  ~CancelSender();

  // Sends true: every wait ends. Sending on a flag whose receivers are all gone is ignored.
  void cancel();
  // Closes the flag (as dropping the sender does); later cancel() calls do nothing.
  void close();
  // True when `receiver` watches this sender's flag (an open one).
  bool feeds(const CancelReceiver& receiver) const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_pair();
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
 public:
  // A receiver that is never cancelled.
  CancelReceiver() = default;

  // True once a value was sent or the flag was closed.
  bool is_cancelled() const;

  // Ends at once if the flag already changed or is closed, else when it changes or closes. Abandoning the
  // wait releases it and has no other effect.
  asio::awaitable<void> wait() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_pair();
  friend class CancelSender;
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// A new open flag (false).
std::pair<CancelSender, CancelReceiver> cancel_pair();

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> engaged(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs both to the first completion, whatever its kind (a value or an exception), and cancels the other.
// Returns which one ended first, and op's outcome if it was op.
template <class T>
asio::awaitable<std::pair<std::size_t, std::pair<std::exception_ptr, std::optional<T>>>> first_of(
    asio::awaitable<std::optional<T>> op, asio::awaitable<void> flag) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(flag), asio::deferred));
  auto [order, op_error, op_value, flag_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)flag_error;
  co_return std::pair{order[0], std::pair{op_error, std::move(op_value)}};
}

}  // namespace detail

// Races `op` against the flag, polling the flag first. Returns op's result, or nullopt when the flag
// won; the loser is abandoned and releases everything it held. An exception of op is rethrown at once.
template <class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, CancelReceiver flag) {
  if (flag.is_cancelled()) co_return std::nullopt;
  auto wrapped = detail::engaged(std::move(op));
  auto waited = flag.wait();
  auto [first, outcome] = co_await detail::first_of<T>(std::move(wrapped), std::move(waited));
  if (first != 0) co_return std::nullopt;
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(outcome.second);
}

// The void form: true when op completed, false when the flag won.
asio::awaitable<bool> race(asio::awaitable<void> op, CancelReceiver flag);

// Waits for `duration` or for the flag, whichever comes first; true when it ended because of the flag.
// The flag is polled first and again when the time ran out, so a flag already changed or closed, or
// changing as the time runs out, counts as cancelled. A zero duration on an unchanged open flag returns
// false at once.
asio::awaitable<bool> sleep_or_cancel(CancelReceiver flag, std::chrono::milliseconds duration);

}  // namespace corvanelle::runtime
