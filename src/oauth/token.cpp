/*
 * Builds the token-endpoint form for the code and refresh grants, sends it through post_grant, and
 * turns the answer into OAuthCredentials or one of the three OAuthError kinds. post_grant chooses
 * how the client authenticates from the metadata's extra members, maps a status outside 2xx to
 * TokenEndpointError and a transport failure or unreadable body to RequestFailed. display and
 * classify_auth_error read those errors back, the first for the user's text, the second to tell a
 * needed sign-in from a retryable failure. Both grants stamp the credentials with the caller's
 * `now`.
 */
#include "oauth/token.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "json/decode.hpp"
#include "oauth/pkce.hpp"
#include "oauth/text.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::oauth::detail {
// An OAuth error answer (RFC 6749 section 5.2).
struct ErrorAnswer {
  // Both members are optional, so a body lacking them still decodes and only yields no error text.
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
}  // namespace corvanelle::oauth::detail

template <>
struct corvanelle::json::Record<corvanelle::oauth::detail::ErrorAnswer> {
  using T = corvanelle::oauth::detail::ErrorAnswer;
  static constexpr std::string_view name = "ErrorAnswer";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(json::field("error", &T::error), json::field("error_description", &T::error_description));
};

namespace corvanelle::oauth {
namespace {

using detail::ErrorAnswer;

// An absent or non-array list counts as supporting client_secret_basic alone; entries that are not
// strings never match.
bool supports(const AuthorizationServerMetadata& m, std::string_view method) {
  const auto it = m.extra.find("token_endpoint_auth_methods_supported");
  if (it == m.extra.end() || !it->is_array()) return method == "client_secret_basic";  // RFC 8414 default
  return std::any_of(it->begin(), it->end(), [&](const auto& v) { return v.is_string() && v.template get<std::string>() == method; });
}

// Posts a grant; the secret goes as HTTP Basic unless the server lists only client_secret_post.
asio::awaitable<std::expected<TokenResponse, OAuthError>> post_grant(const Fetcher& fetcher,
                                                                     const AuthorizationServerMetadata& metadata,
                                                                     std::vector<std::pair<std::string, std::string>> form,
                                                                     const std::string& client_id,
                                                                     const std::optional<std::string>& secret) {
  net::Request request;
  request.method = "POST";
  request.url = metadata.token_endpoint;
  request.headers.push_back({"Accept", "application/json"});
  // The form is used only when the list exists, lacks client_secret_basic and names
  // client_secret_post: ["client_secret_post"] puts the secret in the form, while both methods
  // listed, or a list naming neither, sends the Basic header.
  if (secret && !supports(metadata, "client_secret_basic") && supports(metadata, "client_secret_post")) {
    form.emplace_back("client_id", client_id);
    form.emplace_back("client_secret", *secret);
  } else if (secret) {
    // Each half goes through form_encode before the colon joins them, and the pair is then
    // Base64-encoded.
    const std::string pair = form_encode(client_id) + ":" + form_encode(*secret);
    request.headers.push_back({"Authorization", "Basic " + runtime::base64_encode(pair), true});
  } else {
    // With no secret, the client is identified by client_id in the form alone.
    form.emplace_back("client_id", client_id);
  }
  request.body = net::BytesBody{form_encode(form), "application/x-www-form-urlencoded"};
  auto response = co_await fetch(fetcher, std::move(request));
  if (!response) co_return std::unexpected(RequestFailed{response.error()});
  if (response->status < 200 || response->status > 299) {
    TokenEndpointError e{response->status, {}, {}};
    // The error body is read only for its text: an unreadable body or one without "error" leaves
    // both strings empty, so display shows the status alone. The error code is cut to 64 bytes,
    // the description to the default 200.
    if (auto answer = json::decode_text<ErrorAnswer>(response->body); answer && answer->error) {
      e.error = printable_prefix(*answer->error, 64);
      e.description = printable_prefix(answer->error_description.value_or(""));
    }
    co_return std::unexpected(std::move(e));
  }
  auto token = read_token_response(response->body);
  // A 2xx answer that does not decode is RequestFailed, not TokenEndpointError, so
  // classify_auth_error treats it as refresh_failed.
  if (!token) co_return std::unexpected(RequestFailed{"token answer was not readable: " + token.error().to_string()});
  co_return std::move(*token);
}

}  // namespace

// For example, status 400 with error "invalid_grant" and no description gives "token endpoint
// answered http 400: invalid_grant".
std::string display(const OAuthError& error) {
  if (std::holds_alternative<AuthorizationRequired>(error)) return "OAuth authorization required";
  if (const auto* e = std::get_if<TokenEndpointError>(&error)) {
    if (e->error.empty()) return fmt::format("token endpoint answered http {}", e->status);
    if (e->description.empty()) return fmt::format("token endpoint answered http {}: {}", e->status, e->error);
    return fmt::format("token endpoint answered http {}: {} ({})", e->status, e->error, e->description);
  }
  return std::get<RequestFailed>(error).message;
}

AuthErrorKind classify_auth_error(const OAuthError& error) {
  if (std::holds_alternative<AuthorizationRequired>(error)) return AuthErrorKind::sign_in_required;
  if (const auto* e = std::get_if<TokenEndpointError>(&error)) {
    // Only these three codes demand a new sign-in; the status alone never does, so a 500, or any
    // RequestFailed, is refresh_failed.
    if (e->error == "invalid_grant" || e->error == "invalid_client" || e->error == "unauthorized_client") {
      return AuthErrorKind::sign_in_required;
    }
  }
  return AuthErrorKind::refresh_failed;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before 1970 would give a negative count that wraps when cast to unsigned, so it is
  // clamped to 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

asio::awaitable<std::expected<OAuthCredentials, OAuthError>> exchange_code(const Fetcher& fetcher,
                                                                           const AuthorizationServerMetadata& metadata,
                                                                           CodeGrant grant,
                                                                           std::chrono::system_clock::time_point now) {
  // The redirect_uri and code_verifier must be the ones of the authorization request that produced
  // the code.
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"},
      {"code", grant.code},
      {"redirect_uri", grant.redirect_uri},
      {"code_verifier", grant.verifier},
  };
  if (grant.resource) form.emplace_back("resource", *grant.resource);
  auto token = co_await post_grant(fetcher, metadata, std::move(form), grant.client_id, grant.client_secret);
  if (!token) co_return std::unexpected(std::move(token.error()));
  OAuthCredentials c;
  c.client_id = std::move(grant.client_id);
  // An answer scope of "read  write" gives {"read", "write"}; without one, the requested scopes
  // stand in.
  c.granted_scopes = token->scope ? split_scopes(*token->scope) : std::move(grant.requested_scopes);
  c.token_response = std::move(*token);
  c.token_received_at = unix_seconds(now);
  // The issuer and secret are stored here so that later refreshes, which copy the credentials,
  // keep them.
  c.issuer = metadata.issuer;
  c.client_secret = std::move(grant.client_secret);
  co_return c;
}

asio::awaitable<std::expected<OAuthCredentials, OAuthError>> refresh_access_token(
    const Fetcher& fetcher, const AuthorizationServerMetadata& metadata, const OAuthCredentials& credentials,
    std::chrono::system_clock::time_point now, std::optional<std::string> resource) {
  // Without a refresh token no request is sent, and classify_auth_error maps the result to
  // sign_in_required.
  if (!credentials.token_response || !credentials.token_response->refresh_token) {
    co_return std::unexpected(AuthorizationRequired{});
  }
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *credentials.token_response->refresh_token},
  };
  if (resource) form.emplace_back("resource", *resource);
  auto token = co_await post_grant(fetcher, metadata, std::move(form), credentials.client_id, credentials.client_secret);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Starting from a copy keeps the client id, secret and issuer unchanged.
  OAuthCredentials c = credentials;
  // An answer without a refresh token keeps the previous one, so later refreshes stay possible.
  if (!token->refresh_token) token->refresh_token = credentials.token_response->refresh_token;
  if (token->scope) c.granted_scopes = split_scopes(*token->scope);
  c.token_response = std::move(*token);
  c.token_received_at = unix_seconds(now);
  co_return c;
}

}  // namespace corvanelle::oauth
