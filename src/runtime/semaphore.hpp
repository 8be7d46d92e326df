// A counting semaphore for coroutines that can be closed: waiting suspends the task, waiters are served in
// arrival order, and closing it refuses every waiting and later acquisition (permits already held stay
// valid until they are given back).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One permit held (move-only); given back when it is released or dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // A permit once one is free (at once when one is free and nobody waits before), or nullopt when the
  // semaphore is closed. A wait abandoned half-way leaves the queue, or hands on a permit it was granted.
  asio::awaitable<std::optional<Permit>> acquire();
  // Without waiting: an empty permit when none is free for a newcomer, or when closed.
  Permit try_acquire();

  // Refuses every waiting and later acquisition. Permits held stay valid.
  void close();
  bool is_closed() const;

  std::size_t available() const;  // free permits
  std::size_t waiting() const;    // acquisitions queued

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace corvanelle::runtime
