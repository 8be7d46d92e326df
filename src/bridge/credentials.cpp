/*
 * Resolves the credential for each relayed request and refreshes OAuth tokens under a per-server
 * lock. resolve_bridge_credential and refresh_after_rejection follow the same path: read the
 * record and its stamp, take the AsyncMutex that refresh_lock keeps in BridgeState, read the
 * record again and compare stamps, then build an OAuthManager only when a token request is
 * certain. refresh_with runs that request against the manager's in-memory store, and the callers
 * read the result back and write it into the server store. A proactive failure goes through
 * after_failed_refresh, which may fall back to the stored token; a failure after a 401 goes
 * through forced_refresh_failure.
 */
#include "bridge/credentials.hpp"

#include <atomic>

#include "oauth/credential_store.hpp"
#include "oauth/fetch.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "url/url.hpp"

namespace corvanelle::bridge {

namespace {

using local_mcp::LocalMcpState;
using local_mcp::OAuthState;
using local_mcp::ServerRecord;

// Marking a server is the server list's business; a refresh hiccup is reported with the relay's traffic.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp");
// Used only by after_failed_refresh; set_server_needs_auth logs through `logger`.
const runtime::Logger relay_logger = runtime::module_logger("app_lib::local_mcp::relay");

// The failure of refresh_after_rejection when no refresh is tried: a second 401, or a credential
// that is not OAuth.
constexpr std::string_view rejected_401 = "the server rejected its credential (401)";

// Incremented only after guarded_client succeeds, so failed builds are not counted; relaxed
// ordering is enough because nothing else is read in step with it.
std::atomic<std::uint64_t> oauth_clients_counter{0};

// The refresh-token grant of one server: a guarded client judged against the server's URL, the stored
// authorization-server metadata, and an in-memory store holding a copy of the stored credentials, which the
// refresh replaces and the caller reads back.
struct OAuthManager {
  oauth::Fetcher fetcher;
  oauth::AuthorizationServerMetadata metadata;
  oauth::MemoryCredentialStore store;
};

// Parses the URL before building the client, so a bad URL fails with RequestFailed and builds
// nothing. The new cell is written without a lock because no other code holds it yet.
std::expected<OAuthManager, oauth::OAuthError> build_oauth_manager(const LocalMcpState& state, const std::string& server_url,
                                                                   const oauth::AuthorizationServerMetadata& metadata,
                                                                   const oauth::OAuthCredentials& credentials) {
  auto server = url::parse(server_url);
  if (!server) return std::unexpected(oauth::RequestFailed{"bad server url: " + server.error()});
  OAuthManager manager;
  auto client = oauth::guarded_client(net::client_config(state.client), *server, manager.fetcher.refused);
  if (!client) return std::unexpected(oauth::RequestFailed{client.error()});
  // Counted here, after the client exists, which is what oauth_clients_built reports.
  oauth_clients_counter.fetch_add(1, std::memory_order_relaxed);
  manager.fetcher.client = std::move(*client);
  manager.fetcher.server_url = std::move(*server);
  manager.metadata = metadata;
  manager.store.cell = oauth::new_credential_cell();
  manager.store.cell->value = credentials;  // not shared yet: no lock needed
  return manager;
}

// Refreshes the credentials held by the manager's store and saves the answer there.
asio::awaitable<std::expected<void, oauth::OAuthError>> refresh_with(const OAuthManager& manager) {
  auto loaded = co_await manager.store.load();
  // A store that yields nothing is reported as AuthorizationRequired, not sent to the token
  // endpoint.
  if (!loaded) co_return std::unexpected(oauth::AuthorizationRequired{});
  const auto now = runtime::system_now();
  const std::optional<std::string> no_resource;  // the stored credentials keep none
  auto refreshed = co_await oauth::refresh_access_token(manager.fetcher, manager.metadata, *loaded, now, no_resource);
  // The error passes through unchanged so that callers can classify it.
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // Saved only in the manager's store; the callers read it back and decide whether to write it to
  // the server store.
  co_await manager.store.save(std::move(*refreshed));
  co_return std::expected<void, oauth::OAuthError>{};
}

// Returns this server's mutex and creates it on first use. The std::lock_guard protects only the
// map and is released on return, never held across an await. The shared_ptr keeps the mutex alive
// for the caller. Entries are never removed here.
std::shared_ptr<runtime::AsyncMutex> refresh_lock(BridgeState& bridge, const std::string& server_id) {
  std::lock_guard lock(bridge.refresh_locks_lock);
  auto& entry = bridge.refresh_locks[server_id];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  return entry;
}

// Unix seconds, the unit refresh_due and token_received_at use.
std::uint64_t now_seconds() { return oauth::unix_seconds(runtime::system_now()); }

// The credential a record gives without any refresh.
std::expected<BridgeCredential, std::string> current_credential(const ServerRecord& record) {
  if (std::holds_alternative<local_mcp::NoAuth>(record.auth)) return NoCredential{};
  if (const auto* s = std::get_if<local_mcp::StaticToken>(&record.auth)) return StaticCredential{s->token};
  if (auto stamp = oauth_credential_stamp(record)) return OAuthCredential{stamp->access_token, stamp->received_at};
  return std::unexpected(std::string("not signed in"));
}

// A failed proactive refresh: a sign-in is needed, or the stored token is used while it lasts.
std::expected<BridgeCredential, std::string> after_failed_refresh(const ServerRecord& record, const oauth::OAuthError& error) {
  // A failure that needs a new sign-in never falls back to the stored token.
  if (classify_auth_error(error) == AuthErrorKind::sign_in_required) {
    return std::unexpected(oauth::display(oauth::AuthorizationRequired{}));
  }
  const std::string text = oauth::display(error);
  relay_logger->warn("local-mcp: token refresh hiccup for {}: {}", record.id, text);
  if (auto token = local_mcp::current_access_token(record.auth)) {
    // record.auth holds OAuthState on every call path, because resolve_bridge_credential returns
    // earlier for other records.
    const auto& o = std::get<OAuthState>(record.auth);
    return OAuthCredential{std::move(*token), o.credentials ? o.credentials->token_received_at : std::nullopt};
  }
  return std::unexpected(text);
}

// Adds a prefix chosen by the error's kind, for example "sign-in required: " followed by the
// error's display text.
std::string forced_refresh_failure(const oauth::OAuthError& error) {
  const char* form = classify_auth_error(error) == AuthErrorKind::sign_in_required ? "sign-in required: " : "token refresh failed: ";
  return form + oauth::display(error);
}

}  // namespace

std::uint64_t oauth_clients_built() { return oauth_clients_counter.load(std::memory_order_relaxed); }

std::optional<std::string> bearer_of(const BridgeCredential& credential) {
  if (const auto* s = std::get_if<StaticCredential>(&credential)) return s->token;
  if (const auto* o = std::get_if<OAuthCredential>(&credential)) return o->access_token;
  return std::nullopt;
}

// Any record without OAuthState, credentials or a token answer has no stamp, so it compares
// unequal to any captured stamp.
std::optional<CredentialStamp> oauth_credential_stamp(const ServerRecord& record) {
  const auto* o = std::get_if<OAuthState>(&record.auth);
  if (!o || !o->credentials || !o->credentials->token_response) return std::nullopt;
  return CredentialStamp{o->credentials->token_received_at, o->credentials->token_response->access_token};
}

// Without a receive time or a lifetime there is nothing to compare, so no refresh is forced.
bool refresh_due(const oauth::OAuthCredentials& credentials, std::uint64_t now) {
  if (!credentials.token_received_at || !credentials.token_response || !credentials.token_response->expires_in) return false;
  const std::uint64_t received = *credentials.token_received_at;
  const std::uint64_t lifetime = *credentials.token_response->expires_in;
  // The subtractions saturate at zero instead of wrapping. Example: received 1000, lifetime 3600,
  // now 4580 gives elapsed 3580 and remaining 20, which is below 30, so the result is true. With
  // now 900, elapsed is 0 and remaining 3600, so the result is false.
  const std::uint64_t elapsed = now > received ? now - received : 0;
  const std::uint64_t remaining = lifetime > elapsed ? lifetime - elapsed : 0;
  return remaining < refresh_threshold_seconds;
}

asio::awaitable<std::expected<BridgeCredential, std::string>> resolve_bridge_credential(LocalMcpState& state,
                                                                                       BridgeState& bridge,
                                                                                       std::string server_id,
                                                                                       std::string server_url) {
  auto record = co_await local_mcp::find_server(state, server_id);
  if (!record) co_return std::unexpected(std::string("server removed"));
  const auto* o = std::get_if<OAuthState>(&record->auth);
  // Records that are not OAuth are never refreshed.
  if (!o) co_return current_credential(*record);
  if (!o->credentials || !o->metadata) co_return std::unexpected(std::string("not signed in"));

  const oauth::OAuthCredentials& loaded = *o->credentials;
  // Credentials without a token answer are handled as a required authorization.
  if (!loaded.token_response) co_return after_failed_refresh(*record, oauth::AuthorizationRequired{});
  // Captured before the lock, so a refresh finished by another request while this one waited can
  // be detected.
  const CredentialStamp used{loaded.token_received_at, loaded.token_response->access_token};
  // The common path: no lock, no client, the stored token as it is.
  if (!refresh_due(loaded, now_seconds())) co_return OAuthCredential{used.access_token, used.received_at};

  // Refresh before use, one refresh of this server at a time.
  auto lock = refresh_lock(bridge, server_id);
  // The guard is held until the coroutine returns, across the refresh and the write-back, so the
  // next waiter re-reads and sees the new stamp.
  auto guard = co_await lock->lock();
  auto fresh = co_await local_mcp::find_server(state, server_id);
  if (!fresh) co_return std::unexpected(std::string("server removed"));
  // A changed stamp, including credentials that were cleared, is answered from the fresh record;
  // this can be "not signed in".
  if (oauth_credential_stamp(*fresh) != used) co_return current_credential(*fresh);  // refreshed meanwhile

  // The client (an HTTP engine with its own thread) only now that a token request is certain.
  auto manager = build_oauth_manager(state, server_url, *o->metadata, loaded);
  // Failures fall back through the record read before the lock, whose stamp still matched.
  if (!manager) co_return after_failed_refresh(*record, manager.error());
  auto refreshed = co_await refresh_with(*manager);
  if (!refreshed) co_return after_failed_refresh(*record, refreshed.error());
  auto back = co_await manager->store.load();
  if (!back || !back->token_response) co_return after_failed_refresh(*record, oauth::AuthorizationRequired{});
  // Written back only when the receive time changed.
  if (back->token_received_at != loaded.token_received_at) {
    co_await store_refreshed_credentials(state, server_id, *back);
  }
  co_return OAuthCredential{back->token_response->access_token, back->token_received_at};
}

asio::awaitable<std::expected<OAuthCredential, std::string>> refresh_after_rejection(LocalMcpState& state,
                                                                                    BridgeState& bridge,
                                                                                    std::string server_id,
                                                                                    std::string server_url,
                                                                                    BridgeCredential used, bool resent) {
  const auto* oauth_used = std::get_if<OAuthCredential>(&used);
  // `resent` limits each request to one forced refresh.
  if (resent || !oauth_used) co_return std::unexpected(std::string(rejected_401));
  const CredentialStamp used_stamp{oauth_used->received_at, oauth_used->access_token};

  auto lock = refresh_lock(bridge, server_id);
  auto guard = co_await lock->lock();
  auto fresh = co_await local_mcp::find_server(state, server_id);
  // A removed record and a record without a token answer both end as a required sign-in.
  const auto stamp = fresh ? oauth_credential_stamp(*fresh) : std::nullopt;
  if (!stamp) co_return std::unexpected(std::string("sign-in required: not signed in"));
  // Another request refreshed since this one read its token: take that token.
  if (*stamp != used_stamp) co_return OAuthCredential{stamp->access_token, stamp->received_at};

  // A stamp exists only for OAuthState records, so std::get holds here.
  const auto& o = std::get<OAuthState>(fresh->auth);
  if (!o.credentials || !o.metadata) co_return std::unexpected(std::string("sign-in required: not signed in"));
  // Built from the credentials read under the lock, not from those of the rejected request.
  auto manager = build_oauth_manager(state, server_url, *o.metadata, *o.credentials);
  if (!manager) co_return std::unexpected(forced_refresh_failure(manager.error()));
  auto refreshed = co_await refresh_with(*manager);
  if (!refreshed) co_return std::unexpected(forced_refresh_failure(refreshed.error()));
  auto back = co_await manager->store.load();
  if (!back || !back->token_response) co_return std::unexpected(std::string("token refresh failed: refresh saved no credentials"));
  OAuthCredential result{back->token_response->access_token, back->token_received_at};
  // Unlike the proactive path, the result is always written back.
  co_await store_refreshed_credentials(state, server_id, std::move(*back));
  co_return result;
}

asio::awaitable<void> store_refreshed_credentials(LocalMcpState& state, std::string server_id,
                                                  oauth::OAuthCredentials credentials) {
  // The lambda leaves any record that is no longer OAuth unchanged and reports false for it.
  co_await local_mcp::update_server(state, std::move(server_id), [&](ServerRecord& r) {
    auto* o = std::get_if<OAuthState>(&r.auth);
    if (!o) return false;
    o->credentials = std::move(credentials);
    return true;
  });
}

asio::awaitable<void> set_server_needs_auth(LocalMcpState& state, relay_protocol::RelaySlot& relay, std::string server_id,
                                            std::string message) {
  logger->warn("local-mcp: {} needs sign-in: {}", server_id, message);
  // The status is set whatever the record's auth kind.
  co_await local_mcp::update_server(state, std::move(server_id), [&](ServerRecord& r) {
    r.status = local_mcp::ServerStatus::needs_auth;
    r.last_error = message;
    return true;
  });
  relay_protocol::nudge_relay(relay);
}

}  // namespace corvanelle::bridge
