// Signing in to a stored server: one sign-in per server at a time, the browser sign-in, the outcome stored in
// the record, a fresh probe with the new token, and the relay of a registered server started or nudged.
#include <utility>

#include <fmt/format.h>

#include "bridge/sessions.hpp"
#include "relay_client/connection.hpp"
#include "local_mcp/store.hpp"
#include "local_mcp/summary.hpp"
#include "local_mcp_commands/add.hpp"
#include "local_mcp_commands/commands.hpp"
#include "runtime/log.hpp"

namespace corvanelle::local_mcp_commands {

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::commands");

using local_mcp::ServerRecord;
using local_mcp::ServerStatus;

constexpr std::string_view removed_during_sign_in = "server was removed during sign-in";

mcp::TransportChoice stored_choice(mcp::ServerTransport transport) {
  return transport == mcp::ServerTransport::sse ? mcp::TransportChoice::sse : mcp::TransportChoice::streamable_http;
}

// Takes this attempt's entry out of the map. An entry that `local_mcp_remove` already took out, and one that a
// later sign-in put in after it, are not this attempt's and stay as they are.
void end_authorizing(SignIns& sign_ins, const std::string& id, const runtime::CancelReceiver& mine) {
  runtime::CancelSender taken;
  {
    std::lock_guard lock(sign_ins.authorizing_lock);
    auto it = sign_ins.authorizing.find(id);
    if (it == sign_ins.authorizing.end() || !it->second.feeds(mine)) return;
    taken = std::move(it->second);
    sign_ins.authorizing.erase(it);
  }
}

// A failed sign-in: the record asks for a sign-in again and shows why.
asio::awaitable<std::expected<json::Text, std::string>> store_failed_sign_in(local_mcp::LocalMcpState& state,
                                                                              const std::string& id, std::string message) {
  logger->warn("local-mcp: sign-in failed for {}: {}", id, message);
  auto stored = co_await local_mcp::update_server(state, id, [&](ServerRecord& record) {
    record.status = ServerStatus::needs_auth;
    record.last_error = message;
    return true;
  });
  if (!stored.found) co_return std::unexpected(std::string(removed_during_sign_in));
  if (!stored.saved) co_return std::unexpected(std::move(stored.saved.error()));
  co_return std::unexpected(std::move(message));
}

}  // namespace

std::optional<runtime::CancelReceiver> begin_authorizing(SignIns& sign_ins, const std::string& id) {
  std::lock_guard lock(sign_ins.authorizing_lock);
  if (sign_ins.authorizing.contains(id)) return std::nullopt;
  auto [sender, receiver] = runtime::cancel_pair();
  sign_ins.authorizing.emplace(id, std::move(sender));
  return std::move(receiver);
}

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_authorize(const relay_client::RelayContext& app,
                                                                             SignIns& sign_ins, std::string id,
                                                                             SignInSettings settings) {
  auto& state = *app.state;
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto record = co_await local_mcp::find_server(state, id);
  if (!record) co_return std::unexpected("server not found");
  if (std::holds_alternative<local_mcp::NoAuth>(record->auth)) co_return std::unexpected("this server does not require sign-in");
  if (std::holds_alternative<local_mcp::StaticToken>(record->auth)) {
    co_return std::unexpected("this server uses a pasted access token; remove and re-add it to change that");
  }
  const std::optional<std::string> www_authenticate = std::get<local_mcp::OAuthState>(record->auth).www_authenticate;

  auto cancel = begin_authorizing(sign_ins, id);
  if (!cancel) co_return std::unexpected("a sign-in for this server is already in progress");
  oauth::SignInRequest request;
  request.client = state.client;
  request.server_url = record->url;
  request.www_authenticate = www_authenticate;
  request.open_browser = std::move(settings.open_browser);
  request.cancel = *cancel;
  request.now = std::move(settings.now);
  request.timings = settings.timings;
  auto signed_in = co_await oauth::oauth_sign_in(std::move(request));
  end_authorizing(sign_ins, id, *cancel);
  if (!signed_in) {
    auto failed = store_failed_sign_in(state, id, std::move(signed_in.error()));
    auto outcome = co_await std::move(failed);
    co_return outcome;
  }

  // Signed in: the server is probed with the new token, without any lock held.
  auto current = co_await local_mcp::find_server(state, id);
  if (!current) co_return std::unexpected(std::string(removed_during_sign_in));
  const auto& token_answer = signed_in->credentials.token_response;
  const std::optional<std::string> token = token_answer ? std::optional(token_answer->access_token) : std::nullopt;
  auto probed = co_await mcp::probe_server(state.client, current->url, token, current->headers,
                                           stored_choice(current->transport), settings.probe);
  // The next relayed request opens a new session with the new credentials.
  {
    std::string server_id = id;
    co_await bridge::stop_bridged_session(*app.bridge, std::move(server_id));
  }

  local_mcp::ServerSummary summary;
  auto stored = co_await local_mcp::update_server(state, id, [&](ServerRecord& record) {
    record.auth = local_mcp::OAuthState{www_authenticate, std::move(signed_in->metadata),
                                        std::move(signed_in->credentials)};
    if (!probed) {
      record.status = ServerStatus::error;
      record.last_error = fmt::format("signed in, but the server did not answer: {}", mcp::display(probed.error().error));
    } else {
      take_probed_identity(record, token, *probed);
      record.status = record.connection_id ? ServerStatus::offline : ServerStatus::ready;
      record.last_error = std::move(probed->tools_cut);
    }
    summary = local_mcp::summarize_server(record);
    return true;
  });
  if (!stored.found) co_return std::unexpected(std::string(removed_during_sign_in));
  // The sign-in stands for this run even when it could not be saved; the command then answers why.
  if (summary.connection_id && summary.org_id) relay_client::start_relay(app, *summary.org_id);
  if (!stored.saved) co_return std::unexpected(std::move(stored.saved.error()));
  co_return json::Text{local_mcp::serialize_summary(summary)};
}

}  // namespace corvanelle::local_mcp_commands
