// Coroutines waiting for a change of a state that their owner guards with a mutex of its own: the
// cancellation flag, the watched counter, a queue's room or its next item. The list has no lock of its own:
// every call below is made under the owner's mutex, but `Woken::wake`, which is made once it is released.
//
// A wait (`wait_until`) looks at the state under the mutex; while it is not what it waits for, the wait is put
// in the list and sleeps until woken, then looks again. A wake that comes between the look and the sleep is
// kept for the sleep, so no change is missed. The owner changes the state under its mutex, takes the waiters
// out of the list (`Woken::take`) and wakes them after releasing it: every one of them looks again, in no set
// order (a list is no queue: who is served first is the owner's rule, read from its state). A woken wait
// resumes on its own executor, never inside the wake. A wait that is abandoned (its coroutine cancelled or
// destroyed) leaves the list however it ends and has no other effect: nothing is consumed, and no other
// waiter misses a wake. Waits and wakes may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct Sleeper;
}

class WaiterList {
 public:
  // Waiters taken out of lists under the owner's mutex, to wake once it is released.
  class Woken {
   public:
    // Under the owner's mutex: takes every waiter out of `list` (added to those already taken).
    void take(WaiterList& list);
    // After the owner's mutex is released: wakes every waiter taken.
    void wake();

   private:
    std::vector<std::shared_ptr<detail::Sleeper>> taken_;
  };

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Ends once `ready()`, called under `mutex`, returns true. What the wait takes from the state (a value
  // seen, an item, room) it takes inside `ready`, under the mutex. The list and the mutex must outlive the
  // wait.
  template <class Ready>
  asio::awaitable<void> wait_until(std::mutex& mutex, Ready ready);

 private:
  void add(const std::shared_ptr<detail::Sleeper>& sleeper);  // under the mutex
  void remove(const detail::Sleeper* sleeper);                // under the mutex
  static std::shared_ptr<detail::Sleeper> new_sleeper(const asio::any_io_executor& ex);
  // Ends at the next wake, or at once for a wake kept from before (a sleeper keeps one).
  static asio::awaitable<void> sleep(detail::Sleeper& sleeper);

  std::vector<std::shared_ptr<detail::Sleeper>> sleepers_;
};

// Never ends on its own: the wait on something that never changes (a flag or counter without a sender), until
// it is abandoned.
asio::awaitable<void> until_abandoned();

template <class Ready>
asio::awaitable<void> WaiterList::wait_until(std::mutex& mutex, Ready ready) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Sleeper> sleeper;
  // Leaves the list however the wait ends: woken, abandoned or destroyed.
  struct Leave {
    WaiterList& list;
    std::mutex& mutex;
    const std::shared_ptr<detail::Sleeper>& sleeper;
    ~Leave() {
      if (!sleeper) return;
      std::lock_guard lock(mutex);
      list.remove(sleeper.get());
    }
  } leave{*this, mutex, sleeper};
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
      if (!sleeper) sleeper = new_sleeper(ex);
      add(sleeper);
    }
    co_await sleep(*sleeper);
  }
}

}  // namespace corvanelle::runtime
