// Downloads of conversation files, chat attachments and run artifacts.
#include <new>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/service.hpp"
#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"

namespace corvanelle::files {
namespace {

// The largest announced length taken as a hint for the in-memory body.
constexpr std::uint64_t max_reserve = std::uint64_t{1} << 30;

}  // namespace

namespace detail {

// Streams one authenticated GET of `path` on the signed-in API into `sink`, piece by piece, so the
// caller decides where the bytes go. `size_hint` may be empty; when set, it is called at most
// once, before any piece.
boost::asio::awaitable<std::expected<void, GatewayError>> download_into(const GatewayState& state, std::string path,
                                                                        const ChunkSink& sink,
                                                                        const SizeHint& size_hint) {
  auto target = co_await signed_in_api(state);
  if (!target) co_return std::unexpected(target.error());
  net::Request request;
  request.method = "GET";
  request.url = gateway::join_url(target->base, path);
  request.headers.push_back(gateway::bearer_header(*target->token));
  auto response = co_await net::open_stream(target->client, std::move(request));
  if (!response) co_return std::unexpected(gateway::gateway_error_from_http(response.error()));
  // Any status outside 2xx becomes the service's error, read from the response; neither the hint
  // nor the sink is called then, so a 404 leaves the caller's buffer untouched.
  if (response->status < 200 || response->status > 299) {
    auto error = co_await gateway::http_error(*response);
    co_return std::unexpected(std::move(error));
  }
  if (size_hint) {
    const auto length = net::find_header(response->headers, "content-length");
    // The hint is given only when a Content-Length header is present and parses; a missing or
    // malformed one leaves the receiver to grow as pieces arrive.
    if (auto announced = length ? http_syntax::parse_content_length(*length) : std::nullopt) size_hint(*announced);
  }
  while (true) {
    auto piece = co_await response->next_chunk();
    if (!piece) co_return std::unexpected(gateway::gateway_error_from_http(piece.error()));
    // An empty optional marks the end of the body. A transport error partway through fails the
    // whole download, even after the sink has taken pieces.
    if (!*piece) break;
    // A sink error stops reading at once and is returned unchanged.
    if (auto ok = sink(**piece); !ok) co_return std::unexpected(ok.error());
  }
  co_return std::expected<void, GatewayError>{};
}

}  // namespace detail

// Each identifier is encoded as one path segment, so a run artifact named "a/b.txt" stays one
// segment instead of adding a level to the path.
std::string download_path(DownloadKind kind, std::string_view first, std::string_view second) {
  const std::string a = http_syntax::percent_encode_component(first);
  const std::string b = http_syntax::percent_encode_component(second);
  switch (kind) {
    case DownloadKind::conversation_file:
      return fmt::format("/v2/conversations/{}/files/{}/download", a, b);
    case DownloadKind::chat_attachment:
      return fmt::format("/v2/chat/attachments/{}/{}/download", a, b);
    case DownloadKind::run_artifact:
      return fmt::format("/v2/runs/{}/artifacts/{}/download", a, b);
  }
  // Reached only for a value outside the three named kinds, which yields an empty path.
  return {};
}

Task<std::string> download(const GatewayState& state, DownloadKind kind, std::string first, std::string second) {
  std::string body;
  const detail::ChunkSink append = [&body](std::string_view piece) -> std::expected<void, GatewayError> {
    body.append(piece);
    return {};
  };
  // Room for the announced length up front, so the body is not regrown (and briefly held twice) on the way.
  const detail::SizeHint reserve = [&body](std::uint64_t length) {
    // Announced lengths above 1 GiB (2^30 bytes) are not reserved, so the body grows as the pieces
    // arrive.
    if (length > max_reserve) return;
    try {
      body.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      // Grows as the pieces arrive instead.
    }
  };
  // Both lambdas hold `body` by reference and are used only during this awaited call, while the
  // coroutine frame keeps `body` alive.
  auto done = co_await detail::download_into(state, download_path(kind, first, second), append, reserve);
  if (!done) co_return std::unexpected(done.error());
  // On a failed download the bytes gathered so far are dropped along with `body`.
  co_return std::move(body);
}

Task<std::string> download_conversation_file(const GatewayState& state, std::string conversation_id,
                                             std::string file_id) {
  co_return co_await download(state, DownloadKind::conversation_file, std::move(conversation_id), std::move(file_id));
}

Task<std::string> download_chat_attachment(const GatewayState& state, std::string conversation_id,
                                           std::string attachment_id) {
  co_return co_await download(state, DownloadKind::chat_attachment, std::move(conversation_id),
                              std::move(attachment_id));
}

Task<std::string> download_run_artifact(const GatewayState& state, std::string run_id, std::string filename) {
  co_return co_await download(state, DownloadKind::run_artifact, std::move(run_id), std::move(filename));
}

}  // namespace corvanelle::files
