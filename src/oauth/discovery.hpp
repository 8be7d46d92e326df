// Finding a server's authorization server: protected-resource metadata (RFC 9728), then the authorization
// server's metadata (RFC 8414, or the OpenID Connect discovery document). The general discovery follows the
// first advertised authorization server; the local-network discovery, used when the general one only found a
// guess, follows every advertised one that the address policy admits.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/reader.hpp"
#include "oauth/fetch.hpp"
#include "oauth/types.hpp"
#include "url/url.hpp"

namespace corvanelle::oauth {

// Advertised authorization servers looked at per document: a hostile document cannot make a sign-in fetch
// thousands of addresses.
inline constexpr std::size_t max_authorization_servers = 4;

// The members of a protected-resource document that a sign-in reads (others ignored, none given twice).
struct ProtectedResourceMetadata {
  std::optional<std::string> resource;
  std::optional<std::string> authorization_server;  // a single server, as some local servers write it
  std::optional<std::vector<std::string>> authorization_servers;
  std::optional<std::vector<std::string>> scopes_supported;
};
[[nodiscard]] std::expected<ProtectedResourceMetadata, json::ReadError> read_protected_resource_metadata(
    std::string_view text);

// `ref` as an absolute URL, else relative to `base`.
std::optional<url::Url> resolve_url(const url::Url& base, std::string_view ref);

// The protected-resource documents to try, in order, without repeats: the challenge's, the path-aware
// well-known one (when the server's path is not "/"), the root one.
std::vector<std::string> resource_metadata_candidates(const url::Url& server_url,
                                                      const std::optional<url::Url>& challenge_url);
// The metadata documents of an authorization server, in order: for a path p, /.well-known/oauth-authorization-server
// + p, p + /.well-known/oauth-authorization-server, /.well-known/openid-configuration + p, p +
// /.well-known/openid-configuration; then the two root documents.
std::vector<std::string> metadata_candidates(const url::Url& auth_server);

// A document's "resource" names this server: same origin, and its path a prefix of the server's path (by
// whole segments).
bool resource_matches(const url::Url& server_url, std::string_view resource);
// The metadata's "issuer" is the authorization server's identifier (both parsed and compared as URLs).
bool issuer_matches(const std::optional<std::string>& issuer, const url::Url& auth_server);

// The guess when nothing is published: the server's origin with "/authorize", "/token" and "/register".
AuthorizationServerMetadata fallback_metadata(const url::Url& server_url);

struct Discovery {
  AuthorizationServerMetadata metadata;
  bool guessed = false;                       // the fallback, not a discovered document
  std::optional<std::string> resource;        // of a matching protected-resource document
  std::vector<std::string> resource_scopes;   // its "scopes_supported"
};

// The general discovery. Fails on a transport failure, a server error or an unusable document of the
// authorization server; without any document it returns the guess.
asio::awaitable<std::expected<Discovery, std::string>> discover_metadata(const Fetcher& fetcher,
                                                                         std::optional<url::Url> challenge_url);

// The local-network discovery. Never fails: every problem only skips a candidate.
asio::awaitable<std::optional<AuthorizationServerMetadata>> discover_on_local_network(
    const Fetcher& fetcher, std::optional<url::Url> challenge_url);

}  // namespace corvanelle::oauth
