// The clocks every module reads "now" from. Tests install a ScopedFakeClock to move time by hand.
#pragma once

#include <chrono>
#include <memory>

namespace corvanelle::runtime {

std::chrono::steady_clock::time_point steady_now();
std::chrono::system_clock::time_point system_now();

namespace detail {
struct FakeClockState;
}

// While alive, steady_now() and system_now() answer the fake's times instead of the real clocks, on
// every thread. Starts at the real times of its creation (the system time can be given); time only moves
// through advance() and set_system(). Fakes nest: the inner one wins until it is destroyed.
class ScopedFakeClock {
 public:
  ScopedFakeClock();
  explicit ScopedFakeClock(std::chrono::system_clock::time_point system_start);
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  ~ScopedFakeClock();

  // Moves both clocks forward (a negative duration is ignored: a steady clock never goes back).
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock only (it may jump either way, like a real one).
  void set_system(std::chrono::system_clock::time_point time);

 private:
  std::shared_ptr<detail::FakeClockState> state_;
  std::shared_ptr<detail::FakeClockState> previous_;
};

}  // namespace corvanelle::runtime
