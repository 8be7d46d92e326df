/*
 * Implements the gateway commands: setting the two upstreams once, holding the bearer token,
 * forwarding generic requests and uploading images. gateway_init validates both origins and builds
 * their clients under the upstreams write lock. A later call succeeds only when it names the same
 * trimmed origins. upload_image reads the upload header into one of three metadata records, takes
 * the API path from it, and posts the raw body as a multipart file part with the bearer token. The
 * Record specialisations give the JSON keys that json::decode_text reads into each metadata
 * struct.
 */
#include "gateway/commands.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/decode.hpp"

namespace corvanelle::gateway {

// The metadata of an agent avatar upload; the agent id goes into the path percent-encoded.
struct AgentAvatarMeta {
  std::string agent_id;
  std::string filename;
  std::string content_type;
};
struct OrgLogoMeta {
  std::string org_id;
  std::string filename;
  std::string content_type;
};
// Has no id, because the member path always names the caller, /v2/members/me.
struct AvatarMeta {
  std::string filename;
  std::string content_type;
};

}  // namespace corvanelle::gateway

template <>
struct corvanelle::json::Record<corvanelle::gateway::AgentAvatarMeta> {
  using T = corvanelle::gateway::AgentAvatarMeta;
  static constexpr std::string_view name = "AgentAvatarMeta";
  // The JSON keys are camelCase and the fields are snake_case; this table is the only link between
  // them.
  static constexpr auto fields = std::make_tuple(json::field("agentId", &T::agent_id), json::field("filename", &T::filename),
                                                 json::field("contentType", &T::content_type));
};
template <>
struct corvanelle::json::Record<corvanelle::gateway::OrgLogoMeta> {
  using T = corvanelle::gateway::OrgLogoMeta;
  static constexpr std::string_view name = "OrgLogoMeta";
  static constexpr auto fields = std::make_tuple(json::field("orgId", &T::org_id), json::field("filename", &T::filename),
                                                 json::field("contentType", &T::content_type));
};
template <>
struct corvanelle::json::Record<corvanelle::gateway::AvatarMeta> {
  using T = corvanelle::gateway::AvatarMeta;
  static constexpr std::string_view name = "AvatarMeta";
  static constexpr auto fields =
      std::make_tuple(json::field("filename", &T::filename), json::field("contentType", &T::content_type));
};

namespace corvanelle::gateway {
namespace {

// Appears only in the missing-header message; the caller passes in the header's value.
constexpr std::string_view upload_header = "x-corvanelle-upload";

// What upload_target derives from the metadata: the request path, plus the name and type of the
// file part.
struct UploadTarget {
  std::string path;
  std::string filename;
  std::string content_type;
};

template <class Meta>
std::expected<Meta, GatewayError> read_meta(const std::string& text) {
  // A decode failure becomes Serialization through gateway_error_from_json.
  auto meta = json::decode_text<Meta>(text);
  if (!meta) return std::unexpected(gateway_error_from_json(meta.error().to_string()));
  return std::move(*meta);
}

std::expected<UploadTarget, GatewayError> upload_target(UploadKind kind, const std::string& text) {
  switch (kind) {
    case UploadKind::agent_avatar: {
      auto m = read_meta<AgentAvatarMeta>(text);
      if (!m) return std::unexpected(m.error());
      // The id is percent-encoded as a single path component before it is placed in the path.
      return UploadTarget{fmt::format("/v2/agents/{}/avatar", http_syntax::percent_encode_component(m->agent_id)), m->filename,
                          m->content_type};
    }
    case UploadKind::org_logo: {
      auto m = read_meta<OrgLogoMeta>(text);
      if (!m) return std::unexpected(m.error());
      return UploadTarget{fmt::format("/v2/orgs/{}/logo", http_syntax::percent_encode_component(m->org_id)), m->filename,
                          m->content_type};
    }
    case UploadKind::member_avatar: {
      auto m = read_meta<AvatarMeta>(text);
      if (!m) return std::unexpected(m.error());
      return UploadTarget{"/v2/members/me/avatar", m->filename, m->content_type};
    }
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return std::unexpected(InvalidArgument{"unknown upload"});
}

}  // namespace

std::expected<std::string, GatewayError> read_upload_header(const std::optional<std::string>& header) {
  // A header with bytes outside visible ASCII is reported the same way as a missing one.
  if (!header || !http_syntax::is_visible_ascii(*header)) {
    return std::unexpected(InvalidArgument{fmt::format("missing {} header", upload_header)});
  }
  return decode_upload_meta_header(*header);
}

std::expected<std::string, GatewayError> require_raw_body(std::optional<std::string> body) {
  // A missing raw body is refused before the header is looked at.
  if (!body) return std::unexpected(InvalidArgument{"expected a raw ArrayBuffer body"});
  return std::move(*body);
}

GatewayResult gateway_init(GatewayState& state, std::string auth_url, std::string api_url,
                           std::optional<std::string> device_id) {
  // Both origins are validated before the lock is awaited, so a bad URL fails without waiting.
  if (auto ok = validate_upstream_url(auth_url); !ok) co_return std::unexpected(ok.error());
  if (auto ok = validate_upstream_url(api_url); !ok) co_return std::unexpected(ok.error());
  // The trimmed bases are compared with the configured ones, so an origin with a trailing slash
  // matches the same origin without one.
  const std::string auth_base = trim_trailing_slashes(auth_url);
  const std::string api_base = trim_trailing_slashes(api_url);
  auto guard = co_await state.upstreams->lock.write();
  auto& config = state.upstreams->value;
  if (!config) {
    // The untrimmed URL is passed here; build_gateway_client trims it for the base itself.
    auto auth = build_gateway_client(auth_url, device_id, state.http_seams);
    if (!auth) co_return std::unexpected(auth.error());
    auto api = build_gateway_client(api_url, device_id, state.http_seams);
    if (!api) co_return std::unexpected(api.error());
    // The value is set only after both clients are built, so a failure leaves the upstreams unset
    // and a later init can try again.
    config = GatewayUpstreams{{std::move(*auth), std::move(*api)}};
    co_return nullptr;
  }
  // Repeating init with the same origins succeeds without rebuilding; the repeat's device_id is
  // not used.
  if ((*config)[UpstreamHost::auth].base == auth_base && (*config)[UpstreamHost::api].base == api_base) {
    co_return nullptr;
  }
  co_return std::unexpected(InvalidArgument{"gateway origin already configured; refusing to repoint"});
}

GatewayResult gateway_set_auth(GatewayState& state, std::optional<std::string> token) {
  auto guard = co_await state.bearer->lock.write();
  // An empty optional clears the token.
  state.bearer->value = std::move(token);
  co_return nullptr;
}

boost::asio::awaitable<std::optional<BaseUrls>> gateway_get_base_urls(GatewayState& state) {
  auto guard = co_await state.upstreams->lock.read();
  // This stays empty until a gateway_init has succeeded.
  if (!state.upstreams->value) co_return std::nullopt;
  co_return BaseUrls{(*state.upstreams->value)[UpstreamHost::auth].base,
                     (*state.upstreams->value)[UpstreamHost::api].base};
}

GatewayResult gateway_request(GatewayState& state, UpstreamHost host, std::string method, std::string path,
                              std::optional<nlohmann::json> body) {
  // The third argument is false here and true in upload_image, which dereferences the token it
  // gets back.
  auto target = co_await service_target(state, host, false);
  if (!target) co_return std::unexpected(target.error());
  co_return co_await gateway_send(target->client, target->base, method, path, target->token, body);
}

GatewayResult upload_image(GatewayState& state, UploadKind kind, std::optional<std::string> raw,
                           std::optional<std::string> header) {
  // The body, header and metadata are checked before the upstream is looked up; the content type
  // is checked only after that.
  auto body = require_raw_body(std::move(raw));
  if (!body) co_return std::unexpected(body.error());
  auto text = read_upload_header(header);
  if (!text) co_return std::unexpected(text.error());
  auto upload = upload_target(kind, *text);
  if (!upload) co_return std::unexpected(upload.error());
  auto target = co_await service_target(state, UpstreamHost::api, true);
  if (!target) co_return std::unexpected(target.error());
  // The metadata's content type becomes the file part's type, so it must parse as a media type,
  // such as "image/png".
  if (!http_syntax::is_media_type(upload->content_type)) {
    co_return std::unexpected(InvalidArgument{
        fmt::format("invalid content type '{}': failed to parse mime type", upload->content_type)});
  }
  net::Request request;
  request.method = "POST";
  request.url = join_url(target->base, upload->path);
  request.headers.push_back(bearer_header(*target->token));
  // A single multipart part named "file", carrying the metadata's filename and content type and
  // the raw bytes.
  request.body = net::MultipartBody{{net::FormPart{"file", upload->filename, upload->content_type, std::move(*body)}}};
  auto answer = co_await send_for_answer(target->client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  // Unlike gateway_send, the answer is parsed as JSON whatever its content type, and a parse
  // failure becomes a decoding error.
  auto parsed = json::parse(*answer);
  if (!parsed) co_return std::unexpected(decoding_error(parsed.error().to_string()));
  co_return std::move(*parsed);
}

}  // namespace corvanelle::gateway
