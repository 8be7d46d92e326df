// The live event streams of one thread or one space: every event forwarded as {"type","data"}, with
// reconnects on a budget and control frames for gaps and the end. The two are one procedure on two paths
// and two registries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "json/decode.hpp"
#include "sse/reader.hpp"
#include "streams/reconnect.hpp"
#include "streams/registry.hpp"

namespace corvanelle::threads {

namespace asio = boost::asio;

inline constexpr std::uint32_t attempt_limit = 12;
inline constexpr std::uint32_t oversize_streak_limit = 3;

struct EventFrame {
  std::string type;
  nlohmann::json data;
};

// {"type":…,"data":…}, compact.
std::string event_frame_text(const EventFrame& frame);
bool send_event_frame(const fw::Channel& channel, const EventFrame& frame);

// What differs between the thread and the space stream.
struct EventStreamKind {
  std::string_view command;      // at the start of each log text
  std::string_view path_prefix;  // "/v2/threads", "/v2/spaces"
  std::string_view log_target;   // the module target of its log records
};
inline constexpr EventStreamKind thread_stream_kind{"thread_stream_subscribe", "/v2/threads",
                                                    "app_lib::threads::commands"};
inline constexpr EventStreamKind space_stream_kind{"space_stream_subscribe", "/v2/spaces", "app_lib::spaces::commands"};

// Handles one event (after its id was taken): reconnect control frames, forwarding, drops. `end` when a
// frame could not be delivered.
streams::EventStep handle_stream_event(const EventStreamKind& kind, const sse::SseEventView& event,
                                   const fw::Channel& channel);

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> thread_stream_subscribe(
    gateway::GatewayState& state, streams::ThreadStreamRegistry& registry, std::string thread_id, std::string sub_id,
    fw::Channel on_frame, streams::StreamTimings timings = {});

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> space_stream_subscribe(
    gateway::GatewayState& state, streams::SpaceStreamRegistry& registry, std::string space_id, std::string sub_id,
    fw::Channel on_frame, streams::StreamTimings timings = {});

}  // namespace corvanelle::threads

template <>
struct corvanelle::json::Record<corvanelle::threads::EventFrame> {
  using F = corvanelle::threads::EventFrame;
  static constexpr std::string_view name = "EventFrame";
  static constexpr auto fields = std::make_tuple(json::field("type", &F::type), json::field("data", &F::data));
};
