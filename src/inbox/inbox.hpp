// The member's live inbox: new and changed items forwarded as frames, reconnecting while connections
// stay useful, and telling the front end to fall back to refreshing when it gives up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "json/decode.hpp"
#include "streams/reconnect.hpp"
#include "streams/registry.hpp"

namespace corvanelle::inbox {

namespace asio = boost::asio;

inline constexpr std::uint32_t attempt_limit = 12;

struct Created { nlohmann::json item; };
struct Updated { nlohmann::json item; };
struct Error { std::string code; std::string message; };
struct Done {};
using InboxFrame = std::variant<Created, Updated, Error, Done>;

// {"kind":…,"data":{…}}, compact.
std::string inbox_frame_text(const InboxFrame& frame);
bool write_inbox_frame(const fw::Channel& channel, const InboxFrame& frame);

// The error frame for a refused stream (401, 403, any other status).
Error status_error(int status);

struct InboxEventDto {
  std::string type;
  nlohmann::json item;
};

// One event of the inbox stream: `forwarded` after a delivered item, `end` when the channel no longer takes it.
streams::EventStep handle_inbox_event(const sse::SseEventView& event, const fw::Channel& channel);

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> inbox_subscribe(
    gateway::GatewayState& state, streams::InboxStreamRegistry& registry, std::string sub_id, fw::Channel on_frame,
    streams::StreamTimings timings = {});

}  // namespace corvanelle::inbox

namespace corvanelle::json {

template <>
struct Record<inbox::InboxEventDto> {
  using D = inbox::InboxEventDto;
  static constexpr std::string_view name = "InboxEventDto";
  static constexpr auto fields = std::make_tuple(field("type", &D::type), field("item", &D::item).defaulted());
};
template <>
struct Record<inbox::Created> {
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::make_tuple(field("item", &inbox::Created::item));
};
template <>
struct Record<inbox::Updated> {
  static constexpr std::string_view name = "Updated";
  static constexpr auto fields = std::make_tuple(field("item", &inbox::Updated::item));
};
template <>
struct Record<inbox::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::make_tuple(field("code", &inbox::Error::code), field("message", &inbox::Error::message));
};
template <>
struct Record<inbox::Done> {
  static constexpr std::string_view name = "Done";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Union<inbox::InboxFrame> {
  static constexpr std::string_view name = "InboxFrame";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr auto alternatives = std::make_tuple(alt<inbox::Created>("created"), alt<inbox::Updated>("updated"),
                                                       alt<inbox::Error>("error"), alt<inbox::Done>("done"));
};

}  // namespace corvanelle::json
