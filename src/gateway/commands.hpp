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
#include "json/decode.hpp"

namespace corvanelle::gateway {

using GatewayResult = boost::asio::awaitable<std::expected<nlohmann::json, GatewayError>>;

[[nodiscard]] GatewayResult gateway_init(GatewayState& state, std::string auth_url, std::string api_url,
                           std::optional<std::string> device_id);
[[nodiscard]] GatewayResult gateway_set_auth(GatewayState& state, std::optional<std::string> token);
// The configured origins, written {"auth", "api"} in that order; none before gateway_init.
struct BaseUrls {
  std::string auth;
  std::string api;
};
[[nodiscard]] boost::asio::awaitable<std::optional<BaseUrls>> gateway_get_base_urls(GatewayState& state);
[[nodiscard]] GatewayResult gateway_request(GatewayState& state, UpstreamHost host, std::string method, std::string path,
                              std::optional<nlohmann::json> body);

// The raw-body uploads; `header` is the "x-corvanelle-upload" value when the call had one.
enum class UploadKind { agent_avatar, org_logo, member_avatar };
[[nodiscard]] GatewayResult upload_image(GatewayState& state, UploadKind kind, std::optional<std::string> body,
                           std::optional<std::string> header);

// The raw body of a call, or the error for a call that carried JSON.
[[nodiscard]] std::expected<std::string, GatewayError> require_raw_body(std::optional<std::string> body);

// The metadata text of the "x-corvanelle-upload" header: present and visible ASCII ("missing {} header"
// otherwise), then percent-decoded to UTF-8.
[[nodiscard]] std::expected<std::string, GatewayError> read_upload_header(const std::optional<std::string>& header);

// A raw-body call's bytes and its metadata record, checked in this order: body, header, decoding, JSON.
template <class Meta>
struct RawUpload {
  std::string body;
  Meta meta;
};
template <class Meta>
[[nodiscard]] std::expected<RawUpload<Meta>, GatewayError> read_raw_upload(std::optional<std::string> raw,
                                                             const std::optional<std::string>& header) {
  auto body = require_raw_body(std::move(raw));
  if (!body) return std::unexpected(body.error());
  auto text = read_upload_header(header);
  if (!text) return std::unexpected(text.error());
  auto meta = json::decode_text<Meta>(*text);
  if (!meta) return std::unexpected(Serialization{meta.error().to_string()});
  return RawUpload<Meta>{std::move(*body), std::move(*meta)};
}

}  // namespace corvanelle::gateway

template <>
struct corvanelle::json::Record<corvanelle::gateway::BaseUrls> {
  using T = corvanelle::gateway::BaseUrls;
  static constexpr std::string_view name = "BaseUrls";
  static constexpr auto fields = std::make_tuple(json::field("auth", &T::auth), json::field("api", &T::api));
};
