// A first-in-first-out queue of items between two tasks, one producing and one consuming, on any threads.
//
// It holds at most `capacity` items: a producer that finds it full waits for room (`push`) or is refused
// (`try_push`). The consumer takes items in the order they were pushed, waiting for the next one (`pop`) or not
// (`try_pop`). Either side can close it: closing the sending side lets the consumer take what is queued and
// then see the end; closing the receiving side drops what is queued, ends every wait and makes every later push
// fail. A push or pop that is abandoned while it waits leaves the queue as it was (an abandoned push queued
// nothing).
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiters.hpp"

namespace corvanelle::runtime {

template <class T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Never waits: false when the queue is full or either side is closed.
  bool try_push(T item) {
    WaiterList::Woken woken;
    {
      std::lock_guard lock(mutex_);
      if (send_closed_ || receive_closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      woken.take(consumers_);
    }
    woken.wake();
    return true;
  }

  // Waits while the queue is full; false once either side is closed.
  asio::awaitable<bool> push(T item) {
    bool pushed = false;
    WaiterList::Woken woken;
    co_await producers_.wait_until(mutex_, [&] {
      if (receive_closed_ || send_closed_) return true;
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      woken.take(consumers_);
      pushed = true;
      return true;
    });
    woken.wake();
    co_return pushed;
  }

  // The next item; nullopt once the sending side is closed and nothing is left, or the receiving side is closed.
  asio::awaitable<std::optional<T>> pop() {
    std::optional<T> item;
    WaiterList::Woken woken;
    co_await consumers_.wait_until(mutex_, [&] {
      if (receive_closed_) return true;
      if (items_.empty()) return send_closed_;
      item = take_front(woken);
      return true;
    });
    woken.wake();
    co_return item;
  }

  // Never waits: the next item, or nullopt when there is none now or the receiving side is closed.
  std::optional<T> try_pop() {
    std::optional<T> item;
    WaiterList::Woken woken;
    {
      std::lock_guard lock(mutex_);
      if (receive_closed_ || items_.empty()) return std::nullopt;
      item = take_front(woken);
    }
    woken.wake();
    return item;
  }

  void close_sender() {
    WaiterList::Woken woken;
    {
      std::lock_guard lock(mutex_);
      send_closed_ = true;
      woken.take(consumers_);
    }
    woken.wake();
  }

  void close_receiver() {
    WaiterList::Woken woken;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receive_closed_ = true;
      dropped.swap(items_);
      woken.take(consumers_);
      woken.take(producers_);
    }
    woken.wake();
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
  // Under the mutex: the front item, and room for the producer.
  T take_front(WaiterList::Woken& woken) {
    T item = std::move(items_.front());
    items_.pop_front();
    woken.take(producers_);
    return item;
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
  WaiterList consumers_;  // a pop waiting for an item or the end
  WaiterList producers_;  // a push waiting for room
};

}  // namespace corvanelle::runtime
