// A resolver for tests: records the answer of one call (and how many came) and waits for it, bounded, so
// that a lost answer fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fw/invocation.hpp"
#include "support/eventually.hpp"

namespace corvanelle::test {

class RecordingResolver final : public fw::Resolver {
 public:
  void respond(fw::CommandResult result) override {
    std::lock_guard lock(m_);
    ++answers_;
    if (!result_) result_ = std::move(result);
    cv_.notify_all();
  }
  std::optional<fw::CommandResult> wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }
  int answers() {
    std::lock_guard lock(m_);
    return answers_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<fw::CommandResult> result_;
  int answers_ = 0;
};

}  // namespace corvanelle::test
