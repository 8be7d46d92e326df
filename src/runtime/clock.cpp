/*
 * Serves "now" from a process-wide fake when one is installed. Each ScopedFakeClock installs its
 * own state, remembers the previous one and restores it on destruction. The atomic flag lets both
 * readers skip the mutex while no fake exists.
 */
#include "runtime/clock.hpp"

#include <atomic>
#include <mutex>

namespace corvanelle::runtime {

namespace detail {
struct FakeClockState {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point system;
};
}  // namespace detail

namespace {

// One lock guards the installed fake and its times; the flag keeps the real path free of it.
std::mutex g_mutex;
std::shared_ptr<detail::FakeClockState> g_fake;
std::atomic<bool> g_fake_active{false};

}  // namespace

std::chrono::steady_clock::time_point steady_now() {
  if (g_fake_active.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_mutex);
    // The flag can still read true just after the fake was removed, so a null fake falls back to
    // the real clock.
    if (g_fake) return g_fake->steady;
  }
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point system_now() {
  if (g_fake_active.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_mutex);
    if (g_fake) return g_fake->system;
  }
  return std::chrono::system_clock::now();
}

ScopedFakeClock::ScopedFakeClock() : ScopedFakeClock(std::chrono::system_clock::now()) {}

ScopedFakeClock::ScopedFakeClock(std::chrono::system_clock::time_point system_start)
    : state_(std::make_shared<detail::FakeClockState>(std::chrono::steady_clock::now(), system_start)) {
  std::lock_guard lock(g_mutex);
  previous_ = g_fake;
  g_fake = state_;
  g_fake_active.store(true, std::memory_order_release);
}

ScopedFakeClock::~ScopedFakeClock() {
  std::lock_guard lock(g_mutex);
  // Only the fake still installed hands back its predecessor.
  if (g_fake == state_) g_fake = previous_;
  g_fake_active.store(g_fake != nullptr, std::memory_order_release);
}

void ScopedFakeClock::advance(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(g_mutex);
  // Each clock truncates the duration to its own tick.
  state_->steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  state_->system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void ScopedFakeClock::set_system(std::chrono::system_clock::time_point time) {
  std::lock_guard lock(g_mutex);
  state_->system = time;
}

}  // namespace corvanelle::runtime
