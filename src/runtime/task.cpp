#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace corvanelle::runtime {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  // Touched only on the task's strand: Asio's cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
};

}  // namespace detail

namespace {

bool is_abort(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool JoinHandle::is_finished() const { return !state_ || done_.is_cancelled(); }

asio::awaitable<void> JoinHandle::wait() const {
  if (!state_) co_return;
  co_await done_.wait();
}

asio::awaitable<bool> JoinHandle::wait_for(std::chrono::milliseconds limit) const {
  if (is_finished()) co_return true;
  // The end of the task is the "flag" that cuts the pause short.
  const bool ended = co_await sleep_or_cancel(done_, limit);
  co_return ended || is_finished();
}

void JoinHandle::abort() const {
  if (is_finished()) return;
  asio::dispatch(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

JoinHandle spawn_joinable(asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(task_executor());
  auto [done_tx, done_rx] = cancel_pair();
  // The sender closes when the completion runs, or when the coroutine's frame is dropped without it.
  auto finished = std::make_shared<CancelSender>(std::move(done_tx));
  JoinHandle handle;
  handle.state_ = state;
  handle.done_ = done_rx;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, finished](std::exception_ptr error) {
                   if (error && !is_abort(error)) detail::report_escaped("task", error);
                   finished->close();
                 }));
  return handle;
}

}  // namespace corvanelle::runtime
