// Test helper: a call to the dispatcher and its recorded answer.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "fw/invocation.hpp"
#include "support/recording_host.hpp"
#include "support/recording_resolver.hpp"

namespace corvanelle::app::testing {

using test::RecordingResolver;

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

// A call's answer within `limit`: the JSON of a success, parsed from the text the page receives, or the error it
// answered ("no answer" when none came in time).
inline std::expected<nlohmann::json, nlohmann::json> call_json(AppState& state, std::string command, nlohmann::json args,
                                                              std::chrono::seconds limit) {
  auto call = invoke(state, std::move(command), std::move(args));
  auto answer = call.resolver->wait(limit);
  if (!answer) return std::unexpected(nlohmann::json("no answer"));
  if (!*answer) return std::unexpected(answer->error());
  return nlohmann::json::parse(answer_text(call));
}

}  // namespace corvanelle::app::testing
