/*
 * Subscribes to a space's live event stream by passing every argument to the thread stream
 * procedure with the space stream kind and returning its result unchanged.
 */
#include "spaces/commands.hpp"

namespace corvanelle::spaces {

boost::asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> space_stream_subscribe(
    gateway::GatewayState& state, sse::SpaceStreamRegistry& registry, std::string space_id, std::string sub_id,
    fw::Channel on_frame, chat::StreamTimings timings) {
  co_return co_await threads::event_stream_subscribe(threads::space_stream_kind, state, registry, std::move(space_id),
                                                     std::move(sub_id), std::move(on_frame), std::move(timings));
}

}  // namespace corvanelle::spaces
