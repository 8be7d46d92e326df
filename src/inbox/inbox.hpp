// The member's live inbox: new and changed items forwarded as frames, reconnecting while connections
// stay useful, and telling the front end to fall back to refreshing when it gives up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chat/stream_support.hpp"
#include "fw/invocation.hpp"
#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "json/decode.hpp"
#include "sse/registry.hpp"

namespace corvanelle::inbox {

namespace asio = boost::asio;

inline constexpr std::uint32_t attempt_limit = 12;

struct Created { nlohmann::json item; };
struct Updated { nlohmann::json item; };
struct Error { std::string code; std::string message; };
struct Done {};
using InboxFrame = std::variant<Created, Updated, Error, Done>;

std::string inbox_frame_text(const InboxFrame& frame);
bool write_inbox_frame(const fw::Channel& channel, InboxFrame frame);

// The error frame for a refused stream (401, 403, any other status).
Error status_error(int status);

struct InboxEventDto {
  std::string type;
  nlohmann::json item;
};

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> inbox_subscribe(
    gateway::GatewayState& state, sse::InboxStreamRegistry& registry, std::string sub_id, fw::Channel on_frame,
    chat::StreamTimings timings = {});

}  // namespace corvanelle::inbox

template <>
struct corvanelle::json::Record<corvanelle::inbox::InboxEventDto> {
  using D = corvanelle::inbox::InboxEventDto;
  static constexpr std::string_view name = "InboxEventDto";
  static constexpr auto fields = std::make_tuple(json::field("type", &D::type), json::field("item", &D::item).defaulted());
};
