// The token endpoint (RFC 6749): the authorization-code grant that ends a sign-in and the refresh-token
// grant that keeps it alive, with the client secret where the registration issued one, the resource
// parameter (RFC 8707), and the error kinds callers tell apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oauth/fetch.hpp"
#include "oauth/types.hpp"

namespace corvanelle::oauth {

// ---- errors ------------------------------------------------------------------------------------------------------

// No token to use or refresh: the user has to sign in. Text: "OAuth authorization required".
struct AuthorizationRequired {};
// The token endpoint answered with an OAuth error (RFC 6749 section 5.2).
struct TokenEndpointError {
  std::uint16_t status = 0;
  std::string error;        // "invalid_grant", ... (empty when the answer was not an OAuth error object)
  std::string description;  // shortened
};
// Anything else: the request could not be sent, was refused by the address policy, or its answer was unreadable.
struct RequestFailed {
  std::string message;
};
using OAuthError = std::variant<AuthorizationRequired, TokenEndpointError, RequestFailed>;

std::string display(const OAuthError& error);

// A refresh that cannot succeed without a new sign-in (authorization required; the grant or the client
// rejected: invalid_grant, invalid_client, unauthorized_client), or one that failed otherwise and may work later.
enum class AuthErrorKind { sign_in_required, refresh_failed };
AuthErrorKind classify_auth_error(const OAuthError& error);

// ---- grants --------------------------------------------------------------------------------------------------------

// Seconds since 1970 of a wall-clock time (0 before it).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

struct CodeGrant {
  std::string code;
  std::string verifier;
  std::string redirect_uri;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> resource;
  std::vector<std::string> requested_scopes;  // the granted scopes when the answer names none
};

// Sends the authorization-code grant to the metadata's token endpoint and builds the credentials: the answer,
// the granted scopes (the answer's "scope", else the requested ones), the time received, the issuer of the
// metadata and the client id and secret.
asio::awaitable<std::expected<OAuthCredentials, OAuthError>> exchange_code(const Fetcher& fetcher,
                                                                           const AuthorizationServerMetadata& metadata,
                                                                           CodeGrant grant,
                                                                           std::chrono::system_clock::time_point now);

// The refresh-token grant with the stored refresh token (AuthorizationRequired without one). `fetcher` is a
// guarded client (oauth/fetch.hpp; built once, for instance from the local-MCP client's settings) with the
// server's URL, against which the token endpoint's address is judged. The new
// credentials keep the client id, secret and issuer; an answer without "refresh_token" keeps the previous
// one (RFC 6749 section 6), one without "scope" the previous granted scopes; "token_received_at" is `now`.
// `resource`, when given, is sent as the resource parameter.
asio::awaitable<std::expected<OAuthCredentials, OAuthError>> refresh_access_token(
    const Fetcher& fetcher, const AuthorizationServerMetadata& metadata, const OAuthCredentials& credentials,
    std::chrono::system_clock::time_point now, std::optional<std::string> resource = std::nullopt);

}  // namespace corvanelle::oauth
