// The cancellation flag of a long-lived task: a watched boolean with one sending side and any number of
// receiving copies. It starts false. `cancel()` sends true; dropping or closing the sender closes the flag.
// Either change ends every wait on the flag, present and future.
// The coroutines here take the receiver by value (a cheap shared handle), so an awaitable never refers to
// a receiver that is gone by the time it runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// A new open flag (false).
std::pair<CancelSender, CancelReceiver> cancel_pair();

// Races `op` against the flag, polling the flag first. Returns op's result, or nullopt when the flag
// won; the loser is abandoned and releases everything it held. An exception of op is rethrown.
template <class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, CancelReceiver flag) {
  if (flag.is_cancelled()) co_return std::nullopt;
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || flag.wait());
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The void form: true when op completed, false when the flag won.
asio::awaitable<bool> race(asio::awaitable<void> op, CancelReceiver flag);

// Waits for `duration` or for the flag, whichever comes first; true when it ended because of the flag.
// The flag is polled first and again when the time ran out, so a flag already changed or closed, or
// changing as the time runs out, counts as cancelled. A zero duration on an unchanged open flag returns
// false at once.
asio::awaitable<bool> sleep_or_cancel(CancelReceiver flag, std::chrono::milliseconds duration);

}  // namespace corvanelle::runtime
