// The live event stream of one space: the thread stream's procedure on the space path and registry.
#pragma once

#include "threads/event_stream.hpp"

namespace corvanelle::spaces {

boost::asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> space_stream_subscribe(
    gateway::GatewayState& state, sse::SpaceStreamRegistry& registry, std::string space_id, std::string sub_id,
    fw::Channel on_frame, chat::StreamTimings timings = {});

}  // namespace corvanelle::spaces
