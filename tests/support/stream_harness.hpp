// Helpers for the event-stream tests: a gateway state aimed at the fake service, a frame channel that
// records what it is sent, and SSE replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "gateway/state.hpp"
#include "net/http.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::test {

inline net::Client stream_test_client(std::chrono::milliseconds read_timeout = std::chrono::milliseconds{120'000}) {
  net::ClientConfig config;
  config.user_agent = "corvanelle-test/1";
  config.read_timeout = read_timeout;
  return *net::build_client(std::move(config));
}

// A state whose api upstream is `base`; no upstreams at all when base is empty.
inline std::unique_ptr<gateway::GatewayState> stream_test_state(
    const std::string& base, std::optional<std::string> token = std::string("tok"),
    std::chrono::milliseconds read_timeout = std::chrono::milliseconds{120'000}) {
  auto state = std::make_unique<gateway::GatewayState>(stream_test_client());
  if (!base.empty()) {
    auto client = stream_test_client(read_timeout);
    state->upstreams->value = gateway::GatewayUpstreams{{gateway::GatewayUpstream{base, client},
                                                         gateway::GatewayUpstream{base, client}}};
  }
  state->bearer->value = std::move(token);
  return state;
}

// Records the frames sent on its channel. It never closes the channel itself: a test that plays the host
// closes it with close(), as the desktop host does when the page that owns it goes away.
class FrameLog {
 public:
  FrameLog() : channel_([this](const std::string& text) { on_frame(text); }) {}
  const fw::Channel& channel() const { return channel_; }
  void close() const { channel_.close(); }
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The frames re-written with sorted keys (content comparisons).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f.dump());
    return out;
  }
  // The frames exactly as sent, members in the order written.
  std::vector<std::string> raw_texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }
  std::function<void(std::size_t)> on_count;  // called (outside the lock) with the new frame count

 private:
  void on_frame(const std::string& text) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
      frames_.push_back(nlohmann::json::parse(text));
      n = frames_.size();
    }
    cv_.notify_all();
    if (on_count) on_count(n);
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> frames_;
  std::vector<std::string> texts_;
  fw::Channel channel_;
};

// A 200 reply with "content-type: text/event-stream" whose body is `pieces`, each written as it comes.
inline Handler sse_reply(std::vector<std::string> pieces, Headers headers = {{"content-type", "text/event-stream"}}) {
  std::vector<Drip> drips;
  for (auto& p : pieces) drips.push_back(Drip{Millis{0}, std::move(p)});
  return drip(200, std::move(drips), std::move(headers));
}

// One SSE event's text.
inline std::string sse_event(std::string_view name, std::string_view data, std::string_view id = {}) {
  std::string out;
  if (!id.empty()) out += "id: " + std::string(id) + "\n";
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

// Splits `text` into pieces of `size` bytes (the last may be shorter).
inline std::vector<std::string> split_every(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

}  // namespace corvanelle::test
