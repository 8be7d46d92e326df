// What the framework hands the application for one call of the front end, and how the call is answered.
// GTK-free: the WebKitGTK transport (src/fw/gtk) and the headless host both produce these.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvanelle::fw {

// A per-call frame channel. Frames reach the page in the order they are sent. Copies share the channel;
// sending is thread-safe and never blocks on the GUI. Once the page that owns it is gone (reloaded, navigated
// away, its window destroyed) the host closes it, and every later send reports false.
class Channel {
 public:
  // Receives each frame as compact JSON text.
  using Sink = std::function<void(const std::string& json_text)>;
  Channel() = default;
  explicit Channel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  // Sends one frame; false when the channel is closed (the page is gone) or was never opened.
  bool send(const nlohmann::json& frame) const {
    return send_text(frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Sends a frame already written as compact JSON text, exactly as it is (frames whose member order matters).
  bool send_text(std::string json_text) const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return false;
    if (state_->sink) state_->sink(json_text);
    return true;
  }
  void close() const {
    if (state_) state_->closed.store(true, std::memory_order_release);
  }
  bool closed() const { return !state_ || state_->closed.load(std::memory_order_acquire); }
  explicit operator bool() const { return state_ != nullptr; }

  // What copies share; the host's page registry watches it without keeping the channel alive.
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> closed{false};
  };
  std::weak_ptr<State> watch() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A raw-byte answer (downloads).
struct RawBytes {
  std::string bytes;
  std::string content_type = "application/octet-stream";
};

// A JSON answer already written as compact text, sent exactly as it is (answers whose member order matters).
using JsonText = json::Text;

// Success: a JSON value (null for commands without a result), raw bytes, or JSON text.
using Reply = std::variant<nlohmann::json, RawBytes, JsonText>;
// Failure: a JSON object (the service and session-store errors) or a plain message string.
using CommandResult = std::expected<Reply, nlohmann::json>;

[[nodiscard]] inline CommandResult ok(nlohmann::json value = nullptr) { return Reply{std::move(value)}; }
// An answer in the given member order, written compactly.
[[nodiscard]] inline CommandResult ok_ordered(const nlohmann::ordered_json& value) {
  return Reply{JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}};
}
[[nodiscard]] inline CommandResult fail(nlohmann::json error) { return std::unexpected(std::move(error)); }

// Answers one call, exactly once; later answers are ignored. Thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void respond(CommandResult result) = 0;
};

// A raw-byte payload together with the request's headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
};

struct Invocation {
  std::string command;
  // Label of the calling window ("main", "menubar"); empty when the caller is not a window's web view.
  std::string window;
  // The named arguments (a JSON object, camelCase keys) or a raw byte body.
  std::variant<nlohmann::json, RawBody> payload;
  std::shared_ptr<Resolver> resolver;
  // Turns the value the page passed for a channel argument ("onFrame") into a channel of this call.
  std::function<std::optional<Channel>(const nlohmann::json&)> open_channel;
};

}  // namespace corvanelle::fw
