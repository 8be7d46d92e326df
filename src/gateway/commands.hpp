// The gateway's commands: configuring the upstreams, the session's bearer token, generic requests,
// uploads of avatars and logos, and image fetches.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/error.hpp"
#include "gateway/state.hpp"

namespace corvanelle::gateway {

using GatewayResult = boost::asio::awaitable<std::expected<nlohmann::json, GatewayError>>;

GatewayResult gateway_init(GatewayState& state, std::string auth_url, std::string api_url,
                           std::optional<std::string> device_id);
GatewayResult gateway_set_auth(GatewayState& state, std::optional<std::string> token);
GatewayResult gateway_get_base_urls(GatewayState& state);
GatewayResult gateway_request(GatewayState& state, UpstreamHost host, std::string method, std::string path,
                              std::optional<nlohmann::json> body);

// The raw-body uploads; `header` is the "x-corvanelle-upload" value when the call had one.
enum class UploadKind { agent_avatar, org_logo, member_avatar };
GatewayResult upload_image(GatewayState& state, UploadKind kind, std::optional<std::string> body,
                           std::optional<std::string> header);

// The raw body of a call, or the error for a call that carried JSON.
std::expected<std::string, GatewayError> require_raw_body(std::optional<std::string> body);

}  // namespace corvanelle::gateway
