/*
 * Finds a server's authorization-server metadata in two passes. Protected-resource documents are
 * tried in candidate order. The first one that is readable and names this server fixes the
 * resource, its scopes and the first advertised authorization server that resolves and passes
 * check_fetch_url. That server's metadata candidates are then fetched until one answers 2xx with
 * both endpoints and a matching issuer. A 3xx or 4xx answer moves on to the next candidate, other
 * failures end the search, and finding nothing yields the origin-based guess. The local-network
 * variant filters every URL through is_acceptable_auth_server and skips on failure instead of
 * failing.
 */
#include "oauth/discovery.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "json/decode.hpp"
#include "net/http.hpp"
#include "oauth/policy.hpp"
#include "runtime/log.hpp"

// json::decode_text reads a ProtectedResourceMetadata through this record: each field pairs a JSON
// key with the member it fills.
template <>
struct corvanelle::json::Record<corvanelle::oauth::ProtectedResourceMetadata> {
  using T = corvanelle::oauth::ProtectedResourceMetadata;
  static constexpr std::string_view name = "ProtectedResourceMetadata";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      json::field("resource", &T::resource), json::field("authorization_server", &T::authorization_server),
      json::field("authorization_servers", &T::authorization_servers),
      json::field("scopes_supported", &T::scopes_supported));
};

namespace corvanelle::oauth {
namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::oauth");

// Drops every trailing slash, so "/mcp//" gives "/mcp" and "/" gives the empty string, which
// callers treat as the root.
std::string trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Replaces the path and drops query and fragment, keeping scheme, host and port; the result is the
// URL's href.
std::string with_path(url::Url u, std::string path) {
  u.path = std::move(path);
  u.query.reset();
  u.fragment.reset();
  return u.href();
}

// A linear search keeps the order and skips repeats; the lists here hold at most six items.
void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Trims only ASCII space, tab, newline and carriage return, at both ends.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The advertised servers' texts in order: "authorization_server", then "authorization_servers"; capped.
std::vector<std::string> advertised(const ProtectedResourceMetadata& doc) {
  std::vector<std::string> out;
  if (doc.authorization_server) out.push_back(*doc.authorization_server);
  if (doc.authorization_servers) out.insert(out.end(), doc.authorization_servers->begin(), doc.authorization_servers->end());
  // The single-server member comes first, so a document with it plus five listed servers yields it
  // and the list's first three.
  if (out.size() > max_authorization_servers) out.resize(max_authorization_servers);
  return out;
}

bool is_2xx(const net::Response& r) { return r.status >= 200 && r.status <= 299; }

// A protected-resource document from `candidate`, or nothing (any failure, or a resource of another server).
asio::awaitable<std::optional<ProtectedResourceMetadata>> read_resource_document(const Fetcher& fetcher,
                                                                                 const std::string& candidate) {
  // A transport failure, a non-2xx status or an unreadable body each give nothing, so the caller
  // tries its next candidate.
  auto response = co_await fetch_json(fetcher, candidate);
  if (!response || !is_2xx(*response)) co_return std::nullopt;
  auto doc = read_protected_resource_metadata(response->body);
  if (!doc) co_return std::nullopt;
  // A document without "resource" is accepted; one naming a resource that does not match this
  // server is dropped, and the warning names only the host.
  if (doc->resource && !resource_matches(fetcher.server_url, *doc->resource)) {
    logger->warn("local-mcp oauth: ignoring protected-resource metadata of another resource at {}",
                 fetcher.server_url.host.value_or(""));
    co_return std::nullopt;
  }
  co_return std::move(*doc);
}

// Scheme, host and port, the port only when the URL holds one; no path or trailing slash is added.
std::string origin_of(const url::Url& u) {
  std::string out = u.scheme + "://" + u.host.value_or("");
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

}  // namespace

std::expected<ProtectedResourceMetadata, json::ReadError> read_protected_resource_metadata(std::string_view text) {
  return json::decode_text<ProtectedResourceMetadata>(text);
}

// An absolute reference wins. Otherwise a relative one is joined to the base according to its
// first character.
std::optional<url::Url> resolve_url(const url::Url& base, std::string_view ref) {
  if (auto absolute = url::parse(ref)) return std::move(*absolute);
  // A tab, newline or carriage return anywhere rejects a relative reference outright.
  if (ref.find_first_of("\t\n\r") != std::string_view::npos) return std::nullopt;
  std::string text;
  if (ref.starts_with("//")) {
    text = base.scheme + ":" + std::string(ref);
  } else if (ref.starts_with('/')) {
    // Absolute path: it replaces the base's whole path, query and fragment.
    text = origin_of(base) + std::string(ref);
  } else if (ref.starts_with('?')) {
    // Query only: the base's path is kept and its query and fragment are replaced.
    text = with_path(base, base.path);
    text += ref;
  } else if (ref.starts_with('#')) {
    // Fragment only: the base as it is, query included, with a new fragment.
    url::Url b = base;
    b.fragment.reset();
    text = b.href() + std::string(ref);
  } else {
    // Relative path: joined to the base path up to its last slash, so base "/a/b" and ref "c" give
    // "/a/c". Dot segments are not removed here.
    const auto slash = base.path.rfind('/');
    text = origin_of(base) + (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + std::string(ref);
  }
  // The joined text must parse again; if it does not, the result is nothing.
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> resource_metadata_candidates(const url::Url& server_url,
                                                      const std::optional<url::Url>& challenge_url) {
  std::vector<std::string> out;
  // The challenge's URL comes first. For a server at "/mcp/" the list then holds
  // "/.well-known/oauth-protected-resource/mcp" and then "/.well-known/oauth-protected-resource",
  // both on the server's origin.
  if (challenge_url) add_unique(out, challenge_url->href());
  const std::string path = trim_trailing_slashes(server_url.path);
  if (!path.empty()) add_unique(out, with_path(server_url, "/.well-known/oauth-protected-resource" + path));
  add_unique(out, with_path(server_url, "/.well-known/oauth-protected-resource"));
  return out;
}

std::vector<std::string> metadata_candidates(const url::Url& auth_server) {
  std::vector<std::string> out;
  const std::string p = trim_trailing_slashes(auth_server.path);
  // For a path "/t" the order is the four path-aware forms, then the two root ones. A root path
  // gives only the two root ones.
  if (!p.empty()) {
    add_unique(out, with_path(auth_server, "/.well-known/oauth-authorization-server" + p));
    add_unique(out, with_path(auth_server, p + "/.well-known/oauth-authorization-server"));
    add_unique(out, with_path(auth_server, "/.well-known/openid-configuration" + p));
    add_unique(out, with_path(auth_server, p + "/.well-known/openid-configuration"));
  }
  add_unique(out, with_path(auth_server, "/.well-known/oauth-authorization-server"));
  add_unique(out, with_path(auth_server, "/.well-known/openid-configuration"));
  return out;
}

// The origins must be equal. Both paths then get a trailing slash, so resource "/mcp" or "/"
// matches server path "/mcp/x", but "/mc" does not, which a bare prefix test would accept.
bool resource_matches(const url::Url& server_url, std::string_view resource) {
  auto r = url::parse(resource);
  if (!r || r->origin() != server_url.origin()) return false;
  auto with_slash = [](std::string p) { return p.ends_with('/') ? p : p + "/"; };
  return with_slash(server_url.path).starts_with(with_slash(r->path));
}

// A missing issuer fails. Both sides are compared as re-serialised hrefs, so spellings that parse
// to the same URL match.
bool issuer_matches(const std::optional<std::string>& issuer, const url::Url& auth_server) {
  if (!issuer) return false;
  auto parsed = url::parse(*issuer);
  return parsed && parsed->href() == auth_server.href();
}

// No issuer is set, and the guess uses only the server's origin, not its path.
AuthorizationServerMetadata fallback_metadata(const url::Url& server_url) {
  AuthorizationServerMetadata m;
  const std::string origin = origin_of(server_url);
  m.authorization_endpoint = origin + "/authorize";
  m.token_endpoint = origin + "/token";
  m.registration_endpoint = origin + "/register";
  return m;
}

asio::awaitable<std::expected<Discovery, std::string>> discover_metadata(const Fetcher& fetcher,
                                                                         std::optional<url::Url> challenge_url) {
  const url::Url& server = fetcher.server_url;
  Discovery out;
  std::optional<url::Url> auth_server;
  // Only the first readable, matching protected-resource document counts. The outer break follows
  // it whether or not any advertised server was usable.
  for (const auto& candidate : resource_metadata_candidates(server, challenge_url)) {
    auto doc = co_await read_resource_document(fetcher, candidate);
    if (!doc) continue;
    out.resource = doc->resource;
    // The scopes stay empty when the document lists none.
    out.resource_scopes = doc->scopes_supported.value_or(std::vector<std::string>{});
    // fetch already parsed this same text before the document was read, so `base` holds a value
    // here. Relative server references resolve against the document's own URL.
    const auto base = url::parse(candidate);
    for (const auto& text : advertised(*doc)) {
      // The first server that resolves and passes check_fetch_url wins; the rest are not tried.
      auto as = resolve_url(*base, trim_space(text));
      if (as && check_fetch_url(server, *as)) {
        auth_server = std::move(*as);
        break;
      }
    }
    break;
  }
  if (!auth_server) {
    // Without an advertised one, the server's own origin is its authorization server.
    auto origin = url::parse(origin_of(server) + "/");
    // If the origin text fails to parse, discovery ends with the parser's error.
    if (!origin) co_return std::unexpected(origin.error());
    auth_server = std::move(*origin);
  }
  for (const auto& candidate : metadata_candidates(*auth_server)) {
    auto response = co_await fetch_json(fetcher, candidate);
    // A transport failure ends the whole discovery rather than moving to the next candidate.
    if (!response) co_return std::unexpected(response.error());
    if (response->status >= 300 && response->status <= 499) continue;  // not there (a redirect is not followed)
    // Any status outside 200–499 ends the search, for example 500, with the candidate's URL
    // redacted.
    if (!is_2xx(*response)) {
      co_return std::unexpected(fmt::format("http {} from {}", response->status, net::redact_url(candidate)));
    }
    auto metadata = read_metadata(response->body);
    if (!metadata) {
      co_return std::unexpected(
          fmt::format("unreadable metadata at {}: {}", net::redact_url(candidate), metadata.error().to_string()));
    }
    // Both endpoints are required; a missing registration endpoint is not checked.
    if (metadata->authorization_endpoint.empty() || metadata->token_endpoint.empty()) {
      co_return std::unexpected(fmt::format("metadata at {} lacks its endpoints", net::redact_url(candidate)));
    }
    // The issuer must equal the server the candidates were built from, whichever well-known form
    // answered.
    if (!issuer_matches(metadata->issuer, *auth_server)) {
      co_return std::unexpected(fmt::format("metadata at {} names another issuer than {}", net::redact_url(candidate),
                                            net::redact_url(auth_server->href())));
    }
    out.metadata = std::move(*metadata);
    co_return out;
  }
  // Reached only when every candidate answered 3xx or 4xx. The guess keeps any resource and scopes
  // found above.
  out.metadata = fallback_metadata(server);
  out.guessed = true;
  co_return out;
}

// Unlike discover_metadata, every URL it touches must pass is_acceptable_auth_server: the resource
// document, each advertised server and each metadata candidate. It also tries every advertised
// server, not just the first.
asio::awaitable<std::optional<AuthorizationServerMetadata>> discover_on_local_network(
    const Fetcher& fetcher, std::optional<url::Url> challenge_url) {
  const url::Url& server = fetcher.server_url;
  for (const auto& candidate : resource_metadata_candidates(server, challenge_url)) {
    const auto candidate_url = url::parse(candidate);
    if (!candidate_url || !is_acceptable_auth_server(server, *candidate_url)) continue;
    auto doc = co_await read_resource_document(fetcher, candidate);
    if (!doc) continue;
    // The document's resource and scopes are not kept here; only the metadata is returned.
    for (const auto& text : advertised(*doc)) {
      auto as = resolve_url(*candidate_url, trim_space(text));
      if (!as) continue;
      if (!is_acceptable_auth_server(server, *as)) {
        logger->warn(
            "local-mcp oauth: rejecting authorization server `{}` advertised by {} (not the server host / same-LAN)",
            as->host.value_or(""), server.host.value_or(""));
        continue;
      }
      // The first candidate of any server that passes every check ends the search. A transport
      // failure, a non-2xx status, missing endpoints or an issuer mismatch only skips that
      // candidate.
      for (const auto& m : metadata_candidates(*as)) {
        const auto m_url = url::parse(m);
        if (!m_url || !is_acceptable_auth_server(server, *m_url)) continue;
        auto response = co_await fetch_json(fetcher, m);
        if (!response || !is_2xx(*response)) continue;
        auto metadata = read_metadata(response->body);
        if (!metadata || metadata->authorization_endpoint.empty() || metadata->token_endpoint.empty()) continue;
        if (!issuer_matches(metadata->issuer, *as)) continue;
        logger->info("local-mcp oauth: LAN discovery resolved AS metadata via {}", net::redact_url(m));
        co_return std::move(*metadata);
      }
    }
  }
  // Nothing acceptable was found under any candidate or server.
  co_return std::nullopt;
}

}  // namespace corvanelle::oauth
