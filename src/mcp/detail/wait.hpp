// Bounded waits of the MCP client: an operation raced against a time limit and cancellation flags.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancel.hpp"

namespace corvanelle::mcp::detail {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

// Why a bounded wait ended without the operation's result.
enum class Ended { time_limit, first_flag, second_flag };

// Runs `op` until it completes, `limit` passes or one of the flags changes, whichever comes first; the flags
// are polled before anything starts. The losers are abandoned. An exception of `op` is rethrown.
template <class T>
asio::awaitable<std::variant<T, Ended>> bounded(asio::awaitable<T> op, Millis limit, runtime::CancelReceiver first,
                                                runtime::CancelReceiver second) {
  if (first.is_cancelled()) co_return Ended::first_flag;
  if (second.is_cancelled()) co_return Ended::second_flag;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred),
      asio::co_spawn(ex, first.wait(), asio::deferred), asio::co_spawn(ex, second.wait(), asio::deferred));
  auto [order, op_error, value, timer_error, first_error, second_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  (void)first_error;
  (void)second_error;
  switch (order[0]) {
    case 0:
      if (op_error) std::rethrow_exception(op_error);
      co_return std::variant<T, Ended>(std::in_place_index<0>, std::move(value));
    case 1: co_return Ended::time_limit;
    case 2: co_return Ended::first_flag;
    default: co_return Ended::second_flag;
  }
}

}  // namespace corvanelle::mcp::detail
