/*
 * Builds the HTTP clients the gateway uses and sends requests through them. Origins are checked
 * against a fixed host list and https. build_gateway_client then makes one client per origin and
 * keeps the trimmed origin as its base. gateway_send and send_for_answer both open a streaming
 * response. Each turns a status outside 200-299 into Http, with the text from read_error_text, and
 * reads a 2xx body through read_answer under the 64 MiB limit. gateway_send also picks how to
 * decode the body from its content type.
 */
#include "gateway/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvanelle/build_settings.hpp"
#include "gateway/image.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/reader.hpp"
#include "runtime/utf8.hpp"
#include "url/url.hpp"

namespace corvanelle::gateway {
namespace {

// The allow list for validate_upstream_url: production hosts first, then development ones. Every
// value comes from the build settings.
constexpr std::string_view hosts[] = {build::auth_host, build::api_host, build::dev_auth_host, build::dev_api_host};

// gateway_send sets this on each request, separate from the connect and read time-outs configured
// on the client.
constexpr auto gateway_timeout = std::chrono::seconds(30);

}  // namespace

std::span<const std::string_view> upstream_hosts() { return hosts; }
std::span<const std::string_view> storage_hosts() { return build::storage_hosts; }

std::string gateway_user_agent() { return fmt::format("corvanelle-desktop/{} ({}; {})", build::version, build::os, build::arch); }

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::expected<void, GatewayError> validate_upstream_url(std::string_view text) {
  // The checks run in order: parse, a non-empty host, the allow list, then https. So an http URL
  // on an unlisted host is reported for its host, not its scheme.
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(InvalidArgument{fmt::format("invalid upstream url '{}': {}", text, parsed.error())});
  if (!parsed->host || parsed->host->empty()) {
    return std::unexpected(InvalidArgument{fmt::format("upstream url has no host: {}", text)});
  }
  const std::string& host = *parsed->host;
  if (std::find(std::begin(hosts), std::end(hosts), host) == std::end(hosts)) {
    return std::unexpected(InvalidArgument{fmt::format("upstream host not allowed: {}", host)});
  }
  if (parsed->scheme != "https") {
    return std::unexpected(InvalidArgument{fmt::format("upstream url must use https: {}", text)});
  }
  return {};
}

std::expected<GatewayUpstream, GatewayError> build_gateway_client(std::string_view origin,
                                                                  const std::optional<std::string>& device_id,
                                                                  const net::TestSeams& seams) {
  // The time-outs are 10 s to connect and 120 s to read, with idle pooled connections dropped
  // after 90 s and at most 8 kept per host.
  net::ClientConfig config;
  config.ca_file = seams.ca_file;
  config.resolve = seams.resolve;
  config.connect_timeout = std::chrono::seconds(10);
  config.read_timeout = std::chrono::seconds(120);
  config.pool_idle_timeout = std::chrono::seconds(90);
  config.max_idle_per_host = 8;
  config.user_agent = gateway_user_agent();
  // Redirects follow the net library's standard policy. The image client uses blob_redirect_policy
  // instead.
  config.redirect = net::StandardRedirects{};
  // An id that is not a valid header value is dropped silently: the client goes without the header.
  if (device_id && http_syntax::is_header_value(*device_id)) {
    // The false marks this header as not sensitive, unlike the bearer header.
    config.default_headers.push_back({"x-corvanelle-device", *device_id, false});
  }
  auto client = net::build_client(std::move(config));
  if (!client) return std::unexpected(Network{fmt::format("failed to build http client: {}", net::display(client.error()))});
  // The base keeps no trailing slash, so join_url can add the one separator.
  return GatewayUpstream{trim_trailing_slashes(origin), std::move(*client)};
}

std::expected<net::Client, net::ClientError> build_image_client(const net::TestSeams& seams) {
  net::ClientConfig config;
  config.ca_file = seams.ca_file;
  config.resolve = seams.resolve;
  config.connect_timeout = std::chrono::seconds(10);
  config.pool_idle_timeout = std::chrono::seconds(90);
  config.max_idle_per_host = 8;
  config.user_agent = gateway_user_agent();
  // read_timeout is left unset here, unlike the gateway client's 120 s.
  config.redirect = net::RedirectPolicyFn(&blob_redirect_policy);
  return net::build_client(std::move(config));
}

GatewayError gateway_error_from_http(const net::HttpError& error) { return Network{net::display(error)}; }

GatewayError gateway_error_from_json(std::string message) { return Serialization{std::move(message)}; }

net::Header bearer_header(std::string_view token) {
  return net::Header{"authorization", fmt::format("Bearer {}", token), true};
}

std::string join_url(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return fmt::format("{}{}", base, path);
  return fmt::format("{}/{}", base, path);
}

std::string readable_content_type(const net::ResponseHeaders& headers) {
  auto v = net::find_header(headers, "content-type");
  // A type holding bytes outside visible ASCII counts as absent, so gateway_send treats that reply
  // as text.
  if (!v || !http_syntax::is_visible_ascii(*v)) return {};
  return std::string(*v);
}

std::string reply_text(std::string_view body) { return runtime::utf8_lossy(body); }

boost::asio::awaitable<std::string> read_error_text(net::StreamingResponse& reply) {
  auto body = co_await net::read_body_prefix(reply, error_text_limit);
  // An unreadable error body still yields Http with its status, just with empty text.
  if (!body) co_return std::string();
  // A character cut at the limit is left out rather than replaced.
  if (body->size() == error_text_limit) {
    const std::size_t last = runtime::floor_char_boundary(*body, body->size() - 1);
    if (!runtime::decode_utf8_at(*body, last).valid) body->resize(last);
  }
  co_return reply_text(*body);
}

boost::asio::awaitable<GatewayError> http_error(net::StreamingResponse& reply) {
  std::string text = co_await read_error_text(reply);
  co_return Http{reply.status, std::move(text)};
}

boost::asio::awaitable<std::expected<std::string, net::HttpError>> read_answer(net::StreamingResponse& reply) {
  co_return co_await net::read_body(reply, answer_size_limit);
}

boost::asio::awaitable<std::expected<std::string, GatewayError>> send_for_answer(const net::Client& client,
                                                                                net::Request request) {
  auto response = co_await net::open_stream(client, std::move(request));
  if (!response) co_return std::unexpected(gateway_error_from_http(response.error()));
  // Only the first error_text_limit bytes of an error body are read.
  if (response->status < 200 || response->status > 299) {
    auto error = co_await http_error(*response);
    co_return std::unexpected(std::move(error));
  }
  auto body = co_await read_answer(*response);
  if (!body) co_return std::unexpected(gateway_error_from_http(body.error()));
  co_return std::move(*body);
}

GatewayError decoding_error(std::string_view reason) {
  return Network{fmt::format("error decoding response body: {}", reason)};
}

boost::asio::awaitable<std::expected<nlohmann::json, GatewayError>> gateway_send(
    const net::Client& client, std::string_view base, std::string_view method, std::string_view path,
    const std::optional<std::string>& token, const std::optional<nlohmann::json>& body) {
  // The method is checked before anything is sent, so a method with a space or control character
  // fails as InvalidArgument.
  if (!http_syntax::is_token(method)) {
    co_return std::unexpected(InvalidArgument{fmt::format("invalid http method '{}': invalid HTTP method", method)});
  }
  net::Request request;
  request.method = std::string(method);
  request.url = join_url(base, path);
  request.timeout = std::chrono::duration_cast<net::Millis>(gateway_timeout);
  if (token) request.headers.push_back(bearer_header(*token));
  // The compact dump uses error_handler_t::replace, so invalid UTF-8 in a string is replaced
  // instead of throwing.
  if (body) request.body = net::JsonBody{body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto response = co_await net::open_stream(client, std::move(request));
  if (!response) co_return std::unexpected(gateway_error_from_http(response.error()));
  // A 204 answers null without reading the body or its content type.
  if (response->status == 204) co_return nlohmann::json(nullptr);
  if (response->status < 200 || response->status > 299) {
    auto error = co_await http_error(*response);
    co_return std::unexpected(std::move(error));
  }
  const std::string content_type = readable_content_type(response->headers);
  // This is a case-sensitive prefix match. "application/json; charset=utf-8" counts as JSON;
  // "Application/JSON" and "text/json" do not.
  const bool is_json = content_type.size() >= 16 && std::string_view(content_type).substr(0, 16) == "application/json";
  auto text = co_await read_answer(*response);
  if (!text) {
    // An answer past the size limit is refused whatever its type; a text answer that cannot be read is "".
    if (is_json || std::holds_alternative<net::TooLarge>(text.error())) {
      co_return std::unexpected(gateway_error_from_http(text.error()));
    }
    // The only read error that reaches this point is a non-JSON answer's failure other than
    // TooLarge.
    co_return nlohmann::json("");
  }
  if (is_json) {
    // A JSON answer that fails to parse becomes Network "error decoding response body", not
    // Serialization.
    auto parsed = json::parse(*text);
    if (!parsed) co_return std::unexpected(decoding_error(parsed.error().to_string()));
    co_return std::move(*parsed);
  }
  // Any other answer comes back as a JSON string after lossy UTF-8 decoding.
  co_return nlohmann::json(reply_text(*text));
}

}  // namespace corvanelle::gateway
