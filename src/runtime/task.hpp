// A background task that others can wait for, with a time limit, and abort: the join handle of a task.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.hpp"

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct TaskState;
}

// A cheap shared handle; copies refer to the same task. Dropping every handle does not end the task.
class JoinHandle {
 public:
  // A handle without a task: finished from the start.
  JoinHandle() = default;

  // True once the task has ended: returned, thrown, or stopped by abort().
  bool is_finished() const;

  // Ends when the task has ended (at once when it already has). Abandoning the wait has no other effect.
  asio::awaitable<void> wait() const;

  // Waits for the end up to `limit` (on the runtime's timers); true when the task ended in time.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) const;

  // Asks the task to stop: the wait it is suspended in (or its next one) ends with operation_aborted and
  // the coroutine unwinds. Callable from any thread, any number of times; no effect once it has ended.
  void abort() const;

 private:
  friend JoinHandle spawn_joinable(asio::awaitable<void> task);
  std::shared_ptr<detail::TaskState> state_;
  CancelReceiver done_;
};

// Runs `task` on its own strand of the pool, as spawn() does, and returns its handle. An exception
// escaping the task (other than the one abort() causes) is written to standard error and swallowed.
JoinHandle spawn_joinable(asio::awaitable<void> task);

}  // namespace corvanelle::runtime
