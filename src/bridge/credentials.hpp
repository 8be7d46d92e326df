// The credential a relayed request is forwarded with: the server's pasted token, or its OAuth access token,
// refreshed when it is about to expire or once after the server answered 401, with the refreshed credentials
// written back into the server store. A server left without a usable credential is marked as needing a
// sign-in.
//
// Refreshes of one server never run at the same time: with rotating refresh tokens the second of two
// concurrent refreshes would fail (and some servers then revoke the whole sign-in). Each refresh, before use
// or after a 401, holds the server's refresh lock and first looks whether another request refreshed since
// this one read the credentials (the stamp: when the token was received); if so, it takes that token. The
// refresh locks are the bridge's (BridgeState); the credentials are written back through the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bridge/state.hpp"
#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "oauth/token.hpp"
#include "oauth/types.hpp"
#include "relay_protocol/handle.hpp"

namespace corvanelle::bridge {

namespace asio = boost::asio;

// A token whose remaining lifetime is below this is refreshed before use.
inline constexpr std::uint64_t refresh_threshold_seconds = 30;

struct NoCredential {
  bool operator==(const NoCredential&) const = default;
};
struct StaticCredential {
  std::string token;
  bool operator==(const StaticCredential&) const = default;
};
struct OAuthCredential {
  std::string access_token;
  std::optional<std::uint64_t> received_at;  // token_received_at of the credentials it came from
  bool operator==(const OAuthCredential&) const = default;
};
using BridgeCredential = std::variant<NoCredential, StaticCredential, OAuthCredential>;

// The bearer token a credential puts on a request (none for NoCredential).
std::optional<std::string> bearer_of(const BridgeCredential& credential);

// When the token of an OAuth record was received, and the token itself.
struct CredentialStamp {
  std::optional<std::uint64_t> received_at;
  std::string access_token;
  bool operator==(const CredentialStamp&) const = default;
};
// The stamp of an "o_auth" record whose credentials hold a token answer; nothing for any other record.
std::optional<CredentialStamp> oauth_credential_stamp(const local_mcp::ServerRecord& record);

// True when the token must be refreshed before use at `now_seconds` (Unix time): only when both the time it
// was received and its lifetime are known, and fewer than 30 s of it remain (a time received in the future
// counts as none elapsed).
bool refresh_due(const oauth::OAuthCredentials& credentials, std::uint64_t now_seconds);

// How many refresh clients this process has built (each an HTTP engine with its own thread): one for each
// token request, none for a request whose stored token is used as it is.
std::uint64_t oauth_clients_built();

// How a refresh failure counts: it needs a new sign-in, or it may work later.
using oauth::AuthErrorKind;
using oauth::classify_auth_error;

// The credential of a relayed request to the server `server_id` at `server_url`, refreshing an OAuth token
// that is about to expire. The failure text is what the server is marked with ("server removed", "not signed
// in", "OAuth authorization required", or a refresh failure's text when no stored token is left).
asio::awaitable<std::expected<BridgeCredential, std::string>> resolve_bridge_credential(local_mcp::LocalMcpState& state,
                                                                                       BridgeState& bridge,
                                                                                       std::string server_id,
                                                                                       std::string server_url);

// After a 401: the new access token, refreshed once (or taken from a refresh another request made meanwhile).
// Fails with "the server rejected its credential (401)" for no credential, a pasted token, or a request that
// was already resent; otherwise with "sign-in required: {}" or "token refresh failed: {}".
asio::awaitable<std::expected<OAuthCredential, std::string>> refresh_after_rejection(local_mcp::LocalMcpState& state,
                                                                                    BridgeState& bridge,
                                                                                    std::string server_id,
                                                                                    std::string server_url,
                                                                                    BridgeCredential used, bool resent);

// Replaces the credentials of the record (when it still exists and is still "o_auth") and saves the store.
asio::awaitable<void> store_refreshed_credentials(local_mcp::LocalMcpState& state, std::string server_id,
                                                  oauth::OAuthCredentials credentials);

// Marks the record "needs_auth" with `message` as its last error and saves the store (nothing for an id no
// record has), then nudges the relay in `relay` in every case. Logs "local-mcp: {id} needs sign-in: {message}".
asio::awaitable<void> set_server_needs_auth(local_mcp::LocalMcpState& state, relay_protocol::RelaySlot& relay, std::string server_id,
                                            std::string message);

}  // namespace corvanelle::bridge
