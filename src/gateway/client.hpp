// Building the service's clients and sending one request to an upstream.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "net/http.hpp"

namespace corvanelle::gateway {

// The four hosts the upstreams may have: production auth and api, development auth and api.
std::span<const std::string_view> upstream_hosts();
// The two storage hosts of images.
std::span<const std::string_view> storage_hosts();

// "corvanelle-desktop/0.1.1 (<os>; <arch>)".
std::string gateway_user_agent();

// An origin of the service: an absolute https URL on one of the allow-listed hosts.
std::expected<void, GatewayError> validate_upstream_url(std::string_view text);

// The text with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view text);

// An upstream's client: the device header when the id is a valid header value, time-outs and pool.
[[nodiscard]] std::expected<GatewayUpstream, GatewayError> build_gateway_client(
    std::string_view origin, const std::optional<std::string>& device_id, const net::TestSeams& seams = {});

// The image client: storage-host redirects only, no read time-out.
[[nodiscard]] std::expected<net::Client, net::ClientError> build_image_client(const net::TestSeams& seams = {});

GatewayError gateway_error_from_http(const net::HttpError& error);
GatewayError gateway_error_from_json(std::string message);

// "authorization: Bearer <token>", marked sensitive.
net::Header bearer_header(std::string_view token);

// base + path, with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view path);

// Sends one JSON request and reads the reply: 204 → null, non-2xx → Http, "application/json…" → parsed,
// else the text as a JSON string. 30 s for the whole exchange.
boost::asio::awaitable<std::expected<nlohmann::json, GatewayError>> gateway_send(
    const net::Client& client, std::string_view base, std::string_view method, std::string_view path,
    const std::optional<std::string>& token, const std::optional<nlohmann::json>& body);

// The reply's content type when it holds only tab and visible ASCII, else "".
std::string readable_content_type(const net::ResponseHeaders& headers);

// The reply text: UTF-8 with invalid sequences replaced.
std::string reply_text(std::string_view body);

}  // namespace corvanelle::gateway
