// A first-in-first-out queue of messages between two tasks, one producing and one consuming, on any threads.
// Either side can close it: closing the sending side lets the consumer take what is queued and then see the
// end; closing the receiving side drops what is queued and makes every later push fail.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/wake.hpp"

namespace corvanelle::mcp::detail {

namespace asio = boost::asio;

template <class T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  // Never waits: false when the queue is full or either side is closed.
  bool try_push(T item) {
    std::shared_ptr<runtime::detail::WakeChannel> wake;
    {
      std::lock_guard lock(mutex_);
      if (send_closed_ || receive_closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = consumer_;
    }
    if (wake) runtime::detail::wake(*wake);
    return true;
  }

  // Waits while the queue is full; false once either side is closed.
  asio::awaitable<bool> push(T item) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<runtime::detail::WakeChannel> wait_on, notify;
      {
        std::lock_guard lock(mutex_);
        if (receive_closed_ || send_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          notify = consumer_;
        } else {
          if (!producer_) producer_ = std::make_shared<runtime::detail::WakeChannel>(ex, 1);
          wait_on = producer_;
        }
      }
      if (!wait_on) {
        if (notify) runtime::detail::wake(*notify);
        co_return true;
      }
      // A wake kept from before only costs one more look.
      co_await wait_on->async_receive(asio::use_awaitable);
    }
  }

  // The next item; nullopt once the sending side is closed and nothing is left, or the receiving side is closed.
  asio::awaitable<std::optional<T>> pop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<runtime::detail::WakeChannel> wake;
      {
        std::lock_guard lock(mutex_);
        if (receive_closed_) co_return std::nullopt;
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          auto producer = producer_;
          if (producer) runtime::detail::wake(*producer);
          co_return std::optional<T>(std::move(item));
        }
        if (send_closed_) co_return std::nullopt;
        if (!consumer_) consumer_ = std::make_shared<runtime::detail::WakeChannel>(ex, 1);
        wake = consumer_;
      }
      co_await wake->async_receive(asio::use_awaitable);
    }
  }

  void close_sender() {
    std::shared_ptr<runtime::detail::WakeChannel> wake;
    {
      std::lock_guard lock(mutex_);
      send_closed_ = true;
      wake = consumer_;
    }
    if (wake) runtime::detail::wake(*wake);
  }

  void close_receiver() {
    std::shared_ptr<runtime::detail::WakeChannel> consumer, producer;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receive_closed_ = true;
      dropped.swap(items_);
      consumer = consumer_;
      producer = producer_;
    }
    if (consumer) runtime::detail::wake(*consumer);
    if (producer) runtime::detail::wake(*producer);
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receive_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
  std::shared_ptr<runtime::detail::WakeChannel> consumer_;
  std::shared_ptr<runtime::detail::WakeChannel> producer_;
};

}  // namespace corvanelle::mcp::detail
