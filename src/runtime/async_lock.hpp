// Locks for coroutines: waiting suspends the task instead of blocking its thread. Waiters are served in
// arrival order, so a waiting writer holds back readers that come after it and is never starved.
// A wait abandoned half-way (a lost race, a cancelled task) leaves the queue, or hands the lock on if it
// had just been granted, so it never blocks the others.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::runtime {

namespace asio = boost::asio;

namespace detail {
struct LockState;
void release_read(LockState&);
void release_write(LockState&);
}  // namespace detail

// Many readers or one writer.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();  // releases early; the destructor then does nothing
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<detail::LockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::LockState> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    friend class AsyncMutex;
    explicit WriteGuard(std::shared_ptr<detail::LockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::LockState> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

  // Without waiting: an empty guard when the lock is not free for this use right now.
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  friend class AsyncMutex;
  std::shared_ptr<detail::LockState> state_;
};

// One holder at a time.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() { return lock_.write(); }
  Guard try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace corvanelle::runtime
