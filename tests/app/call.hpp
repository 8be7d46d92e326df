// Test helper: a call to the dispatcher and its recorded answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "fw/invocation.hpp"
#include "support/recording_host.hpp"

namespace corvanelle::app::testing {

class RecordingResolver final : public fw::Resolver {
 public:
  void respond(fw::CommandResult result) override {
    std::lock_guard lock(m_);
    ++answers_;
    if (!result_) result_ = std::move(result);
    cv_.notify_all();
  }
  // Waits (bounded) for the answer.
  std::optional<fw::CommandResult> wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_.has_value(); });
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

// A fresh set of state objects, as start-up creates them, on the given host (a host without windows when
// none is given).
inline std::unique_ptr<AppState> make_state(fw::Host host = {}) {
  auto created = create_app_state(std::move(host));
  return created ? std::move(*created) : nullptr;
}

struct Call {
  std::shared_ptr<RecordingResolver> resolver = std::make_shared<RecordingResolver>();
  bool handled = false;
};

inline Call invoke(AppState& state, std::string command, std::variant<nlohmann::json, fw::RawBody> payload,
                   std::string window = "main") {
  Call call;
  fw::Invocation inv;
  inv.command = std::move(command);
  inv.window = std::move(window);
  inv.payload = std::move(payload);
  inv.resolver = call.resolver;
  inv.open_channel = [](const nlohmann::json&) { return std::optional<fw::Channel>(fw::Channel([](auto&) {})); };
  call.handled = invoke_handler(state, std::move(inv));
  return call;
}

// The exact JSON text a successful call answers (as the page receives it), or a note of what came instead.
inline std::string answer_text(Call& call) {
  auto answer = call.resolver->wait();
  if (!answer) return "<no answer>";
  if (!*answer) return "<error " + answer->error().dump() + ">";
  if (const auto* text = std::get_if<fw::JsonText>(&**answer)) return text->text;
  if (const auto* value = std::get_if<nlohmann::json>(&**answer)) return value->dump();
  return "<bytes>";
}

}  // namespace corvanelle::app::testing
