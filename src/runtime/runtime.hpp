// The process-wide asynchronous runtime: one multi-threaded task pool for every asynchronous command and
// background task, and a separate pool for blocking work (child processes, the system opener, file I/O).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

// The shared task pool (max(2, hardware threads) threads). Created at first use, thread-safe; it lives
// until the process ends and is never torn down.
asio::any_io_executor executor();

// A fresh strand on the pool: the executor for one task. Tasks run in parallel with each other, while
// the steps of one task, including both sides of an `a || b` race, never run at the same time. Asio's
// cancellation signals are not thread-safe, so a race must not be run on the bare multi-threaded pool:
// start tasks with spawn() or block_on(), or co_spawn them on task_executor().
asio::any_io_executor task_executor();

// True on a thread of the task pool.
bool on_pool_thread();

// Runs `task` detached on its own strand of the pool. An exception escaping the task is written to
// standard error and swallowed; it never ends the process.
void spawn(asio::awaitable<void> task);

namespace detail {

// Queues a job on the blocking pool. The pool grows on demand up to a fixed number of threads; idle
// threads leave after a while.
void submit_blocking(std::move_only_function<void()> job);

// Writes the message of an escaped exception to standard error.
void report_escaped(const char* where, std::exception_ptr error) noexcept;

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The outcome of one blocking job.
template <class R>
struct BlockingOutcome {
  std::optional<BlockingValue<R>> value;
  std::exception_ptr error;
};

// The waiting side of one blocking job. Whoever comes first (the job's end or a cancellation) takes the
// handler and completes it, exactly once.
template <class Handler>
struct BlockingWaiter {
  std::mutex mutex;
  std::optional<Handler> handler;

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    std::optional<Handler> h = std::move(handler);
    handler.reset();
    return h;
  }
};

// Starts `f` on the blocking pool; the returned awaitable completes when f ended (its outcome is then in
// `outcome`) or with `operation_aborted` when the wait was cancelled.
template <class R, class F>
asio::awaitable<void> start_blocking(std::shared_ptr<BlockingOutcome<R>> outcome, F f) {
  auto initiate = [outcome = std::move(outcome), f = std::move(f)](auto handler) mutable {
    using Waiter = BlockingWaiter<decltype(handler)>;
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // Keeps the caller's executor busy while the job runs elsewhere.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    waiter->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter>(waiter), ex](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        if (auto h = w->take()) {
          asio::post(ex, [h = std::move(*h)]() mutable {
            std::move(h)(boost::system::error_code(asio::error::operation_aborted));
          });
        }
      });
    }
    submit_blocking([outcome = std::move(outcome), waiter, work, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          std::invoke(f);
          outcome->value.emplace();
        } else {
          outcome->value.emplace(std::invoke(f));
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      if (auto h = waiter->take()) {
        asio::post(work, [h = std::move(*h)]() mutable { std::move(h)(boost::system::error_code{}); });
      }
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(initiate),
                                                                                             asio::use_awaitable);
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with f's result
// (or rethrows f's exception). Abandoning the wait (a lost race, a cancelled task) resumes the caller at
// once with `operation_aborted`; `f` then still runs to its end and its result is dropped. A wait
// abandoned before `f` was queued (the task was cancelled before it got here) never runs `f`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  auto started = detail::start_blocking<R>(outcome, std::move(f));
  co_await std::move(started);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

namespace detail {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Runs `task` to its end on a private event loop on the calling thread.
void run_here(asio::awaitable<void> task);

}  // namespace detail

// Runs `task` on its own strand of the pool and waits for its result on the calling thread; rethrows its
// exception. Meant for threads outside the pool (tests, the headless host, synchronous callers). Called
// on a pool thread, it runs the task on a private event loop of that thread instead, so the pool cannot
// deadlock on itself.
template <class T>
T block_on(asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (on_pool_thread()) {
    detail::run_here(detail::fulfil(std::move(task), promise));
  } else {
    asio::co_spawn(task_executor(), detail::fulfil(std::move(task), promise), asio::detached);
  }
  return future.get();
}

}  // namespace corvanelle::runtime
