// The thread timeline subscription and the run replay: commands that relay the service's timeline events
// as timeline frames until their stream ends or the front end unsubscribes.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "streams/reconnect.hpp"
#include "streams/registry.hpp"

namespace corvanelle::chat {

namespace asio = boost::asio;

inline constexpr std::uint32_t timeline_connection_limit = 60;
inline constexpr std::uint32_t oversize_streak_limit = 3;

// One event of the live timeline of `agent_id`'s thread `thread_id`: the frames it makes, and whether the
// subscription ends (its message or a failed run, or a frame the channel no longer takes).
streams::EventStep handle_timeline_event(const sse::SseEventView& event, std::string_view agent_id,
                                     std::string_view thread_id, const fw::Channel& channel);

// One event of a run replay: whether the replay goes on, ends with sub_done (a final run status) or ends
// silently (a frame the channel no longer takes).
enum class ReplayStep { next, done, silent_end };
ReplayStep handle_replay_event(const sse::SseEventView& event, const fw::Channel& channel);

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_thread_subscribe(
    gateway::GatewayState& state, streams::ChatStreamRegistry& registry, std::string agent_id, std::string thread_id,
    std::string sub_id, fw::Channel on_frame, streams::StreamTimings timings = {});

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_run_replay(gateway::GatewayState& state,
                                                                                       streams::ChatStreamRegistry& registry,
                                                                                       std::string run_id,
                                                                                       std::string sub_id,
                                                                                       fw::Channel on_frame);

}  // namespace corvanelle::chat
