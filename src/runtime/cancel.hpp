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
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Why a race with a time limit ended without its operation's result: the time ran out, or the first or the
// second flag changed.
enum class Ended { time_limit, first_flag, second_flag };

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> engaged(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// The one race of this module: runs `op` and the other waits (deferred operations) to the first completion,
// whatever its kind (a value or an exception), and cancels the others. Returns the place of the first (0 for
// op, 1 for the first of `others`, ...) and op's outcome if it was op.
template <class T, class... Others>
asio::awaitable<std::pair<std::size_t, std::pair<std::exception_ptr, std::optional<T>>>> first_of(
    asio::awaitable<std::optional<T>> op, Others... others) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       std::move(others)...);
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The group's results: the order of completion, then each operation's completion values (op's first).
  co_return std::pair{std::get<0>(outcome)[0], std::pair{std::move(std::get<1>(outcome)), std::move(std::get<2>(outcome))}};
}

// A flag's wait as one of `first_of`'s others.
inline auto flag_wait(const asio::any_io_executor& ex, const CancelReceiver& flag) {
  return asio::co_spawn(ex, flag.wait(), asio::deferred);
}

}  // namespace detail

// Races `op` against the flag, polling the flag first. Returns op's result, or nullopt when the flag
// won; the loser is abandoned and releases everything it held. An exception of op is rethrown at once.
template <class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, CancelReceiver flag) {
  if (flag.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Named awaitables: g++ 12 mishandles prvalue arguments of a coroutine built inside a co_await expression.
  auto wrapped = detail::engaged(std::move(op));
  auto waited = detail::flag_wait(ex, flag);
  auto [first, outcome] = co_await detail::first_of<T>(std::move(wrapped), std::move(waited));
  if (first != 0) co_return std::nullopt;
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(outcome.second);
}

// The void form: true when op completed, false when the flag won.
asio::awaitable<bool> race(asio::awaitable<void> op, CancelReceiver flag);

namespace detail {

// Races `op` against the timer and the flags, which are polled first; see race_within.
template <class T>
asio::awaitable<std::variant<T, Ended>> race_timer(asio::awaitable<T> op, asio::steady_timer& timer,
                                                   CancelReceiver first, CancelReceiver second) {
  if (first.is_cancelled()) co_return Ended::first_flag;
  if (second.is_cancelled()) co_return Ended::second_flag;
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = engaged(std::move(op));
  auto elapsed = timer.async_wait(asio::deferred);
  auto first_waited = flag_wait(ex, first);
  auto second_waited = flag_wait(ex, second);
  auto [place, outcome] = co_await first_of<T>(std::move(wrapped), std::move(elapsed), std::move(first_waited),
                                               std::move(second_waited));
  switch (place) {
    case 0:
      if (outcome.first) std::rethrow_exception(outcome.first);
      co_return std::variant<T, Ended>(std::in_place_index<0>, std::move(*outcome.second));
    case 1: co_return Ended::time_limit;
    case 2: co_return Ended::first_flag;
    default: co_return Ended::second_flag;
  }
}

}  // namespace detail

// Races `op` against a time limit and up to two flags: op's result when it completes first, else what ended
// the race first. The flags are polled (the first, then the second) before anything starts; the time is not:
// a limit of zero still lets op start, and op wins if it completes before the timer fires. The losers are
// abandoned and release everything they held. An exception of op is rethrown at once. A flag left out (a
// receiver of no flag) never ends the race.
template <class T>
asio::awaitable<std::variant<T, Ended>> race_within(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                                    CancelReceiver first = {}, CancelReceiver second = {}) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_return co_await detail::race_timer(std::move(op), timer, std::move(first), std::move(second));
}

// The same with the time limit given as a point of the steady clock.
template <class T>
asio::awaitable<std::variant<T, Ended>> race_until(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline,
                                                   CancelReceiver first = {}, CancelReceiver second = {}) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_return co_await detail::race_timer(std::move(op), timer, std::move(first), std::move(second));
}

// Waits for `duration` or for the flag, whichever comes first; true when it ended because of the flag.
// The flag is polled first and again when the time ran out, so a flag already changed or closed, or
// changing as the time runs out, counts as cancelled. A zero duration on an unchanged open flag returns
// false at once.
asio::awaitable<bool> sleep_or_cancel(CancelReceiver flag, std::chrono::milliseconds duration);

}  // namespace corvanelle::runtime
