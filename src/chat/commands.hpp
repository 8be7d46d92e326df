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
#include "sse/reconnect.hpp"
#include "sse/registry.hpp"

namespace corvanelle::chat {

namespace asio = boost::asio;

inline constexpr std::uint32_t timeline_connection_limit = 60;
inline constexpr std::uint32_t oversize_streak_limit = 3;

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_thread_subscribe(
    gateway::GatewayState& state, sse::ChatStreamRegistry& registry, std::string agent_id, std::string thread_id,
    std::string sub_id, fw::Channel on_frame, sse::StreamTimings timings = {});

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_run_replay(gateway::GatewayState& state,
                                                                                       sse::ChatStreamRegistry& registry,
                                                                                       std::string run_id,
                                                                                       std::string sub_id,
                                                                                       fw::Channel on_frame);

}  // namespace corvanelle::chat
