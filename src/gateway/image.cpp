/*
 * Fetches an image from a storage host and returns it as a data URL. The URL must parse and pass
 * is_allowed_blob_url, and the reply must be 2xx with an image/ content type. The body is then
 * streamed with a running size check before it is base64-encoded. The redirect policy applies the
 * same host rule to every redirect target.
 */
#include "gateway/image.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::gateway {

bool is_allowed_blob_url(const url::Url& u) {
  if (u.scheme != "https" || !u.host) return false;
  const auto hosts = storage_hosts();
  return std::find(hosts.begin(), hosts.end(), *u.host) != hosts.end();
}

net::RedirectAction blob_redirect_policy(const net::RedirectAttempt& attempt) {
  // Fails once more than three earlier hops are recorded. A target that does not parse, or that
  // lies off the allowed hosts, gives Stop, which keeps the redirect reply as the answer instead
  // of following it.
  if (attempt.previous.size() > 3) return net::RedirectFailure{"too many redirects"};
  auto target = url::parse(attempt.next_url);
  if (target && is_allowed_blob_url(*target)) return net::Follow{};
  return net::Stop{};
}

boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_image(const GatewayState& state,
                                                                            std::string url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) co_return std::unexpected(InvalidArgument{fmt::format("invalid image url: {}", parsed.error())});
  if (!is_allowed_blob_url(*parsed)) {
    co_return std::unexpected(InvalidArgument{fmt::format("image host not allowed: {}", url_text)});
  }
  net::Request request;
  request.url = parsed->href();
  request.timeout = std::chrono::seconds(30);
  auto stream = co_await net::open_stream(state.image_client, std::move(request));
  if (!stream) co_return std::unexpected(gateway_error_from_http(stream.error()));
  if (stream->status < 200 || stream->status > 299) {
    auto error = co_await http_error(*stream);
    co_return std::unexpected(std::move(error));
  }
  const auto length = net::find_header(stream->headers, "content-length");
  // An announced Content-Length over the limit is refused before any body is read. A missing or
  // unparsable header skips this check and leaves the loop's running count as the only limit.
  if (auto announced = length ? http_syntax::parse_content_length(*length) : std::nullopt;
      announced && *announced > image_size_limit) {
    co_return std::unexpected(InvalidArgument{fmt::format("image too large: {} bytes", *announced)});
  }
  const std::string content_type = readable_content_type(stream->headers);
  // The prefix test is byte for byte, so a type such as "text/html" is refused.
  if (content_type.size() < 6 || content_type.substr(0, 6) != "image/") {
    co_return std::unexpected(
        InvalidArgument{fmt::format("proxied response is not an image (content-type: '{}')", content_type)});
  }
  std::string bytes;
  while (true) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return std::unexpected(gateway_error_from_http(chunk.error()));
    if (!*chunk) break;
    // Checked before appending, so the buffer never grows past the limit: a body of exactly
    // image_size_limit bytes passes, and one more byte fails.
    if (bytes.size() + (*chunk)->size() > image_size_limit) {
      co_return std::unexpected(InvalidArgument{fmt::format("image too large: exceeds {} bytes", image_size_limit)});
    }
    bytes += **chunk;
  }
  co_return fmt::format("data:{};base64,{}", content_type, runtime::base64_encode(bytes));
}

}  // namespace corvanelle::gateway
