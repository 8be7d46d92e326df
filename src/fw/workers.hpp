// The threads that run the page's calls off the GUI thread. A call never waits behind another: when every
// thread is busy (an inline command may hold its thread for a long time, as a document being read does), a
// new thread starts. Threads stay for later calls; the set only grows to the most calls ever running at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanelle::fw {

class Workers {
 public:
  explicit Workers(unsigned initial) {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < initial; ++i) start_locked();
  }
  // Waits for the calls that run; calls not yet started are dropped.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_) start_locked();
    }
    cv_.notify_one();
  }

  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  // A new thread counts as idle from the start, so a burst of calls does not start more than it needs.
  void start_locked() {
    ++idle_;
    threads_.emplace_back([this] { loop(); });
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;  // what the call captured is released before the thread counts as idle again
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvanelle::fw
