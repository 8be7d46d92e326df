// Building the service's clients and sending one request to an upstream.
#pragma once

#include <cstddef>
#include <cstdint>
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
[[nodiscard]] std::expected<void, GatewayError> validate_upstream_url(std::string_view text);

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
// else the text as a JSON string. 30 s for the whole exchange; answers of at most 64 MiB.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, GatewayError>> gateway_send(
    const net::Client& client, std::string_view base, std::string_view method, std::string_view path,
    const std::optional<std::string>& token, const std::optional<nlohmann::json>& body);

// ---- replies ------------------------------------------------------------------------------------

// The most of an error reply's body that is read and kept; the rest is not read.
inline constexpr std::size_t error_text_limit = std::size_t{1} << 20;
// The largest whole answer read into memory (a JSON answer, or the text answer of a generic request).
inline constexpr std::uint64_t answer_size_limit = std::uint64_t{64} << 20;

// The text of a reply outside 200-299: its first MiB, UTF-8 with invalid sequences replaced; the empty text
// when the body cannot be read.
boost::asio::awaitable<std::string> read_error_text(net::StreamingResponse& reply);

// Http with the reply's status and its error text. (Await it into a named value: g++ 12 mishandles a co_await
// inside a braced initialiser.)
boost::asio::awaitable<GatewayError> http_error(net::StreamingResponse& reply);

// The whole body of a 2xx reply, at most `answer_size_limit` bytes (TooLarge past it, the rest unread).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, net::HttpError>> read_answer(
    net::StreamingResponse& reply);

// Sends the request and reads its 2xx answer's body: a failure to send or to read it → Network, a status
// outside 200-299 → Http with the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, GatewayError>> send_for_answer(
    const net::Client& client, net::Request request);

// Network "error decoding response body: ..." for an answer that is not what the call expects.
GatewayError decoding_error(std::string_view reason);

// The reply's content type when it holds only tab and visible ASCII, else "".
std::string readable_content_type(const net::ResponseHeaders& headers);

// The reply text: UTF-8 with invalid sequences replaced.
std::string reply_text(std::string_view body);

}  // namespace corvanelle::gateway
