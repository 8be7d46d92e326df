// Waiting in a test for a state that other threads bring about: poll until it holds. The limit only ends a
// test that is failing, so it is generous: a loaded machine may take seconds to get there.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvanelle::test {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// Until `done` holds, at most `limit`; true when it did.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvanelle::test
