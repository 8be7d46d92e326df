// A watched counter: one sending side that counts changes, receivers that wait for the next change. It
// starts at 0. Dropping or closing the sender closes it; a closed counter ends every wait, present and
// future. Each receiver remembers the last value it has seen; changes that come while it is busy collapse
// into one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct CounterState;
}

class CounterReceiver;

class CounterSender {
 public:
  CounterSender() = default;  // a sender without a counter; increment() and close() do nothing
  CounterSender(const CounterSender&) = delete;
  CounterSender& operator=(const CounterSender&) = delete;
  CounterSender(CounterSender&&) noexcept = default;
  CounterSender& operator=(CounterSender&& other) noexcept;
  ~CounterSender();

  // Adds one (wrapping) and wakes every waiting receiver. Ignored once closed.
  void increment();
  void close();

 private:
  friend std::pair<CounterSender, CounterReceiver> counter_pair();
  explicit CounterSender(std::shared_ptr<detail::CounterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CounterState> state_;
};

// Copies share the counter but not the seen value (a copy starts with the value its source had seen).
class CounterReceiver {
 public:
  CounterReceiver() = default;  // no counter: never changes, never closes

  std::uint64_t value() const;
  bool is_closed() const;
  // The current value differs from the last seen one.
  bool has_changed() const;
  // Takes the current value as seen.
  void mark_seen();

  // Ends when the value differs from the last seen one (at once if it already does), which it then marks
  // as seen: true; or when the counter is closed: false. Abandoning the wait has no other effect.
  asio::awaitable<bool> changed();

 private:
  friend std::pair<CounterSender, CounterReceiver> counter_pair();
  explicit CounterReceiver(std::shared_ptr<detail::CounterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CounterState> state_;
  std::uint64_t seen_ = 0;
};

// A new open counter at 0; the receiver has seen 0.
std::pair<CounterSender, CounterReceiver> counter_pair();

}  // namespace corvanelle::runtime
