/*
 * Implements the sleeping side of WaiterList: each sleeper is a one-slot wake channel, so a wake
 * sent before its sleep is kept and ends that sleep at once. The list holds shared pointers, so a
 * taken sleeper stays alive until woken even when its wait has already ended.
 */
#include "runtime/waiters.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::runtime {

namespace detail {

struct Sleeper {
  explicit Sleeper(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WakeChannel channel;
};

}  // namespace detail

void WaiterList::Woken::take(WaiterList& list) {
  // An empty taken_ swaps vectors instead of moving elements, which also leaves the list empty.
  if (taken_.empty()) {
    taken_.swap(list.sleepers_);
    return;
  }
  std::move(list.sleepers_.begin(), list.sleepers_.end(), std::back_inserter(taken_));
  list.sleepers_.clear();
}

void WaiterList::Woken::wake() {
  for (auto& sleeper : taken_) detail::wake(sleeper->channel);
  taken_.clear();
}

void WaiterList::add(const std::shared_ptr<detail::Sleeper>& sleeper) { sleepers_.push_back(sleeper); }

void WaiterList::remove(const detail::Sleeper* sleeper) {
  std::erase_if(sleepers_, [sleeper](const auto& s) { return s.get() == sleeper; });
}

std::shared_ptr<detail::Sleeper> WaiterList::new_sleeper(const asio::any_io_executor& ex) {
  return std::make_shared<detail::Sleeper>(ex);
}

asio::awaitable<void> WaiterList::sleep(detail::Sleeper& sleeper) {
  return sleeper.channel.async_receive(asio::use_awaitable);
}

asio::awaitable<void> until_abandoned() {
  // Nothing ever sends on this local channel, so the receive ends only when the coroutine is
  // cancelled or destroyed.
  detail::WakeChannel channel(co_await asio::this_coro::executor, 1);
  co_await channel.async_receive(asio::use_awaitable);
}

}  // namespace corvanelle::runtime
