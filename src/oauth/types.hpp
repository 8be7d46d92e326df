// The OAuth records a local MCP server's sign-in keeps in the server store: the authorization-server metadata,
// the credentials and the token answer inside them. Each is written with its named members first, in the
// order below, then every further member it was read with (as discovered or as the token endpoint sent it).
//
//   metadata     "authorization_endpoint", "token_endpoint" (required strings); "registration_endpoint",
//                "issuer", "jwks_uri" (string or null); "scopes_supported", "response_types_supported",
//                "code_challenge_methods_supported" (array of strings or null); then the further members.
//   credentials  "client_id" (required); "token_response" (token object or null); "granted_scopes" (absent reads
//                as empty); "token_received_at" (seconds since 1970, or null); "issuer" (string or null);
//                "client_secret" (left out when absent: the secret a registration issued, used for refreshes).
//   token        "access_token", "token_type" (required, any text kept as sent); "expires_in", "refresh_token",
//                "scope" (left out when absent); then the further members.
//
// Reading is strict (src/json): a member given twice is refused, a missing required one is refused, a named
// member of the wrong type is refused; null reads as absent for the optional ones.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace corvanelle::oauth {

// Authorization-server metadata (RFC 8414 / OpenID discovery), as chosen by the sign-in.
struct AuthorizationServerMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> issuer;
  std::optional<std::string> jwks_uri;
  std::optional<std::vector<std::string>> scopes_supported;
  std::optional<std::vector<std::string>> response_types_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  nlohmann::json extra = nlohmann::json::object();  // every further member, kept unchanged
  bool operator==(const AuthorizationServerMetadata&) const = default;
};

// A token endpoint's answer (RFC 6749 section 5.1).
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  nlohmann::json extra = nlohmann::json::object();  // every further member, kept unchanged
  bool operator==(const TokenResponse&) const = default;
};

// What a sign-in obtained for one server; replaced after every refresh.
struct OAuthCredentials {
  std::string client_id;
  std::optional<TokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // Unix seconds
  std::optional<std::string> issuer;
  std::optional<std::string> client_secret;  // issued at registration; none for public clients
  bool operator==(const OAuthCredentials&) const = default;
};

// Strict readers of JSON text (" at line L column C" in the message).
[[nodiscard]] std::expected<AuthorizationServerMetadata, json::ReadError> read_metadata(std::string_view text);
[[nodiscard]] std::expected<TokenResponse, json::ReadError> read_token_response(std::string_view text);
[[nodiscard]] std::expected<OAuthCredentials, json::ReadError> read_credentials(std::string_view text);

// Compact JSON text in the stored member order.
std::string write_json(const AuthorizationServerMetadata& m);
std::string write_json(const TokenResponse& t);
std::string write_json(const OAuthCredentials& c);

}  // namespace corvanelle::oauth

namespace corvanelle::json {

template <>
struct Record<oauth::AuthorizationServerMetadata> {
  using T = oauth::AuthorizationServerMetadata;
  static constexpr std::string_view name = "AuthorizationServerMetadata";
  static constexpr bool array_form = false;
  static constexpr auto rest = &T::extra;
  static constexpr auto fields = std::make_tuple(
      field("authorization_endpoint", &T::authorization_endpoint), field("token_endpoint", &T::token_endpoint),
      field("registration_endpoint", &T::registration_endpoint), field("issuer", &T::issuer),
      field("jwks_uri", &T::jwks_uri), field("scopes_supported", &T::scopes_supported),
      field("response_types_supported", &T::response_types_supported),
      field("code_challenge_methods_supported", &T::code_challenge_methods_supported));
};

template <>
struct Record<oauth::TokenResponse> {
  using T = oauth::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr bool array_form = false;
  static constexpr auto rest = &T::extra;
  static constexpr auto fields = std::make_tuple(
      field("access_token", &T::access_token), field("token_type", &T::token_type),
      field("expires_in", &T::expires_in).omit_absent(), field("refresh_token", &T::refresh_token).omit_absent(),
      field("scope", &T::scope).omit_absent());
};

template <>
struct Record<oauth::OAuthCredentials> {
  using T = oauth::OAuthCredentials;
  static constexpr std::string_view name = "OAuthCredentials";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      field("client_id", &T::client_id), field("token_response", &T::token_response),
      field("granted_scopes", &T::granted_scopes).defaulted(), field("token_received_at", &T::token_received_at),
      field("issuer", &T::issuer), field("client_secret", &T::client_secret).omit_absent());
};

}  // namespace corvanelle::json
