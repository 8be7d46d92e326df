/*
 * Ties stored servers to the service and the relay. `local_mcp_connect` checks the record, mints a
 * relay token, posts the body from `device_connection_body`, reads the connection id from the
 * reply, stores it with `update_server` and then starts the relay. `local_mcp_remove` cancels the
 * server's entry in `SignIns`, revokes the connection, erases the record, stops the bridged
 * session, and then nudges or stops the relay. Records are read under `state.records_lock`, and
 * sign-ins are guarded by `authorizing_lock`. When a change is made in memory and the relay acts
 * but the save fails, the command still answers with the save's message.
 */
#include "local_mcp_commands/commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "bridge/sessions.hpp"
#include "relay_client/connection.hpp"
#include "gateway/error.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/decode.hpp"
#include "local_mcp/presence.hpp"
#include "local_mcp/store.hpp"
#include "local_mcp/summary.hpp"
#include "relay_protocol/handle.hpp"
#include "runtime/base64.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::local_mcp_commands {

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::commands");

using local_mcp::ServerStatus;

// The one member of the registration reply that is read.
struct ImportReply {
  std::string connection_id;
};

}  // namespace
}  // namespace corvanelle::local_mcp_commands

// Lets `json::decode<ImportReply>` map the JSON member "connectionId" onto `connection_id`.
template <>
struct corvanelle::json::Record<corvanelle::local_mcp_commands::ImportReply> {
  using T = corvanelle::local_mcp_commands::ImportReply;
  static constexpr std::string_view name = "ImportReply";
  static constexpr auto fields = std::make_tuple(field("connectionId", &T::connection_id));
};

namespace corvanelle::local_mcp_commands {

namespace {

// Accepts only a non-empty run of ASCII letters, digits, '_' and '-'. For example, "org_1" passes,
// while "org.1" and "" fail. Bytes above 0x7F match no range and are rejected. Keeping '.' out
// means the dot-joined token of `mint_relay_token` always splits back into its four fields.
bool is_id_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Appends the percent-encoded connection id to `device_connections_path`, the path that the DELETE
// calls revoke.
std::string connection_path(std::string_view connection_id) {
  return fmt::format("{}/{}", device_connections_path, http_syntax::percent_encode_component(connection_id));
}

// The record's last error set and saved; nothing when it is gone. Why the save failed.
asio::awaitable<std::expected<void, std::string>> store_last_error(local_mcp::LocalMcpState& state,
                                                                   const std::string& id, std::string text) {
  // The updater always answers true. The result is only `saved`, so the caller learns of a failed
  // save but not whether the record was there.
  auto stored = co_await local_mcp::update_server(state, id, [&](local_mcp::ServerRecord& record) {
    record.last_error = std::move(text);
    return true;
  });
  co_return std::move(stored.saved);
}

}  // namespace

// Both ids are checked before any randomness is drawn. The 32 bytes encode to 43 unpadded URL-safe
// Base64 characters, which gives for example "dr1.org_1.dev-2.<43 chars>".
std::expected<std::string, std::string> mint_relay_token(std::string_view org_id, std::string_view device_id) {
  if (!is_id_text(org_id)) return std::unexpected(fmt::format("cannot mint a relay token: org id `{}` is not [A-Za-z0-9_-]+", org_id));
  if (!is_id_text(device_id)) {
    return std::unexpected(fmt::format("cannot mint a relay token: device id `{}` is not [A-Za-z0-9_-]+", device_id));
  }
  std::array<std::uint8_t, 32> bytes{};
  if (!runtime::fill_random(bytes)) {
    return std::unexpected(fmt::format("randomness unavailable: {}", std::strerror(errno)));
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string token = fmt::format("dr1.{}.{}.{}", org_id, device_id,
                                  runtime::base64_encode(raw, runtime::Base64Alphabet::url_safe, false));
  // The random bytes are wiped from the local array once encoded; the returned token still carries
  // them.
  std::fill(bytes.begin(), bytes.end(), 0);
  return token;
}

// Only the first `registered_tools` (500) tools are sent, in stored order. A record with 620 tools
// sends 500. Each tool's JSON text is parsed back so that it nests as an object, not as a string.
// `label` fills both the account label and the display label.
nlohmann::json device_connection_body(const local_mcp::ServerRecord& record, std::string_view device_id,
                                      std::string_view relay_token, std::string_view external_account_id,
                                      std::string_view label) {
  nlohmann::json tools = nlohmann::json::array();
  const std::size_t count = std::min(record.tools.size(), registered_tools);
  for (std::size_t i = 0; i < count; ++i) {
    tools.push_back(nlohmann::json::parse(mcp::tool_summary_to_json_text(record.tools[i])));
  }
  return nlohmann::json{{"slug", local_mcp::custom_mcp_slug},
                        {"deviceId", device_id},
                        {"relayToken", relay_token},
                        {"externalAccountId", external_account_id},
                        {"externalAccountLabel", label},
                        {"displayLabel", label},
                        {"discoveredTools", std::move(tools)}};
}

std::expected<std::string, std::string> read_import_reply(const nlohmann::json& reply) {
  auto read = json::decode<ImportReply>(reply);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->connection_id);
}

// `NotSignedIn` is checked first. An error that is not an `ApiError`, or has no code, gets the
// generic display. Any code beginning "DEVICE_RELAY_TOKEN_" counts as a token rejection. The two
// size codes pass the service's message through as it is. Any other code reads like "boom (X, http
// 500)".
std::string describe_register_error(const gateway::ApiCallError& error) {
  if (std::holds_alternative<gateway::NotSignedIn>(error)) return "not signed in to Corvanelle yet";
  const auto* api = std::get_if<gateway::ApiError>(&error);
  if (api == nullptr || !api->code) return fmt::format("could not register the connection: {}", gateway::display(error));
  const std::string& code = *api->code;
  if (code == "INTEGRATION_NOT_FOUND") {
    return fmt::format("the `{}` catalog row is missing on this environment ({})", local_mcp::custom_mcp_slug, api->message);
  }
  if (code == "ORG_MEMBERSHIP_REQUIRED") return fmt::format("you are not a member of this organization: {}", api->message);
  if (code.starts_with("DEVICE_RELAY_TOKEN_")) return fmt::format("the relay token was rejected ({}): {}", code, api->message);
  if (code == "INTEGRATION_NOT_CONFIGURED") {
    return fmt::format("device relay is not configured on this environment: {}", api->message);
  }
  if (code == "INTEGRATION_CONNECTION_NOT_OWNED") return fmt::format("this connection belongs to someone else: {}", api->message);
  if (code == "DEVICE_TOOL_SCHEMA_TOO_LARGE" || code == "DEVICE_CATALOG_TOO_LARGE") return api->message;
  return fmt::format("{} ({}, http {})", api->message, code, api->status);
}

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_connect(const relay_client::RelayContext& app,
                                                                           std::string id, std::string org_id) {
  auto& state = *app.state;
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // An org id of only whitespace trims to empty and is refused.
  const std::string org(runtime::trim_unicode_white_space(org_id));
  if (org.empty()) co_return std::unexpected("no active organization");
  auto record = co_await local_mcp::find_server(state, id);
  if (!record) co_return std::unexpected("server not found");
  // Only "needs_auth" and "error" are refused, so a record that already has a connection id can be
  // registered again, and its fields are overwritten below.
  if (record->status == ServerStatus::needs_auth) co_return std::unexpected("sign in to this server first");
  if (record->status == ServerStatus::error) {
    co_return std::unexpected("fix the server's error first (or remove and re-add it)");
  }
  // An empty `device_id` callback and a callback answering nothing both give the "not ready"
  // message.
  const auto device = app.device_id ? app.device_id() : std::nullopt;
  if (!device) co_return std::unexpected("device id not ready yet — try again in a moment");
  auto token = mint_relay_token(org, *device);
  if (!token) co_return std::unexpected(std::move(token.error()));

  // A stored external account id is reused. Otherwise one is derived from the current access
  // token, the server name and the URL.
  const std::string external_account_id =
      record->external_account_id
          ? *record->external_account_id
          : local_mcp::account_label_for(local_mcp::current_access_token(record->auth), record->server_name, record->url);
  std::optional<nlohmann::json> body =
      device_connection_body(*record, *device, *token, external_account_id, record->name);
  auto answer = co_await gateway::local_mcp_api_call(*app.gateway, "POST", std::string(device_connections_path),
                                                       std::move(body));
  // The registration's message is stored as `last_error`. If that save fails, the save's message
  // is returned in its place.
  if (!answer) {
    std::string text = describe_register_error(answer.error());
    auto saved = co_await store_last_error(state, id, text);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::unexpected(std::move(text));
  }
  auto connection_id = read_import_reply(*answer);
  if (!connection_id) co_return std::unexpected(fmt::format("unexpected reply from the api: {}", connection_id.error()));

  // Set only inside the updater, so it stays empty when the updater never ran for this id, which
  // is taken to mean the record was removed meanwhile.
  std::optional<local_mcp::ServerSummary> summary;
  auto registered = co_await local_mcp::update_server(state, id, [&](local_mcp::ServerRecord& record) {
    record.relay_token = *token;
    record.connection_id = *connection_id;
    record.org_id = org;
    record.external_account_id = external_account_id;
    record.account_label = record.name;
    // The status stays "offline" until the relay reports connected; the old error is cleared.
    record.status = ServerStatus::offline;
    record.last_error.reset();
    summary = local_mcp::summarize_server(record);
    return true;
  });
  // Taken out before the removal check so that the relay starts below even when the save failed.
  std::expected<void, std::string> saved = std::move(registered.saved);
  if (!summary) {
    // Removed while the registration was in flight: the connection just made must not stay behind at the
    // service, where it would point at a server this device no longer has.
    auto revoked = co_await gateway::local_mcp_api_call(*app.gateway, "DELETE", connection_path(*connection_id), std::nullopt);
    if (!revoked) {
      logger->warn("local-mcp: the connection of a server removed during its registration could not be revoked: {}",
                   gateway::display(revoked.error()));
    }
    co_return std::unexpected("server was removed");
  }
  logger->info("local-mcp: {} connected as {} (org {})", id, *connection_id, org);

  // The registration stands for this run even when it could not be saved; the command then answers why.
  relay_client::start_relay(app, org);
  // Relay presence is marked only when the relay reports connected for this organisation.
  const bool connected = co_await relay_protocol::relay_connected_for(app.relay->slot, app.relay->status, org);
  if (connected) co_await local_mcp::set_relay_presence(state, org, true);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Re-read so that the answer reflects the record after the presence update. If the record is
  // gone by now, the summary taken at registration is answered.
  auto now = co_await local_mcp::find_server(state, id);
  if (now) co_return json::Text{local_mcp::serialize_summary(local_mcp::summarize_server(*now))};
  co_return json::Text{local_mcp::serialize_summary(*summary)};
}

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_remove(const relay_client::RelayContext& app,
                                                                          SignIns& sign_ins, std::string id) {
  auto& state = *app.state;
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto record = co_await local_mcp::find_server(state, id);
  if (!record) co_return std::unexpected("server not found");

  // A sign-in in progress for the server ends.
  {
    // The sender is moved out under the lock and cancelled after it is released. A later
    // `end_authorizing` for this attempt then finds no entry of its own and leaves the map alone.
    std::optional<runtime::CancelSender> sign_in;
    {
      std::lock_guard lock(sign_ins.authorizing_lock);
      if (auto it = sign_ins.authorizing.find(id); it != sign_ins.authorizing.end()) {
        sign_in = std::move(it->second);
        sign_ins.authorizing.erase(it);
      }
    }
    if (sign_in) sign_in->cancel();
  }

  // The revocation comes before forgetting the server. A failure other than a 404 (or not being
  // signed in) ends the command with the record still stored, so the removal can be retried. A 404
  // means the service no longer knows the connection, and the removal goes on.
  if (record->connection_id) {
    auto revoked =
        co_await gateway::local_mcp_api_call(*app.gateway, "DELETE", connection_path(*record->connection_id), std::nullopt);
    if (!revoked) {
      const auto& error = revoked.error();
      const auto* api = std::get_if<gateway::ApiError>(&error);
      if (std::holds_alternative<gateway::NotSignedIn>(error)) {
        co_return std::unexpected("not signed in to Corvanelle — sign in, then remove this server so its connection is revoked");
      }
      if (api == nullptr || api->status != 404) {
        co_return std::unexpected(fmt::format("could not revoke the connection: {}", gateway::display(error)));
      }
    }
  }

  std::optional<local_mcp::ServerRecord> removed;
  // The updater answers false when another call removed the record first, and `removed` then stays
  // empty. An empty `erased` counts as nothing left to save.
  auto erased = co_await local_mcp::update_servers(state, [&](std::vector<local_mcp::ServerRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
    if (it == records.end()) return false;
    removed = std::move(*it);
    records.erase(it);
    return true;
  });
  std::expected<void, std::string> saved = erased ? std::move(*erased) : std::expected<void, std::string>{};
  {
    // The bridged session is stopped with a copy, because `id` is still needed below.
    std::string server_id = id;
    co_await bridge::stop_bridged_session(*app.bridge, std::move(server_id));
  }
  logger->info("local-mcp: removed {}", id);

  // The relay: the organisation's remaining connections announced, or its relay stopped with the last one.
  const auto& gone = removed ? *removed : *record;
  bool others = false;
  // The removed record is no longer in `records`, so only the other registered servers of the same
  // organisation count.
  if (gone.org_id) {
    auto guard = co_await state.records_lock.read();
    others = std::any_of(state.servers.records.begin(), state.servers.records.end(),
                         [&](const auto& r) { return r.connection_id && r.org_id == gone.org_id; });
  }
  // With others left, the relay is nudged. With none, it is stopped only if the removed server had
  // a connection and an organisation.
  if (others) {
    relay_protocol::nudge_relay(app.relay->slot);
  } else if (gone.connection_id && gone.org_id) {
    // Only that organisation's relay: a relay serving another organisation keeps running.
    relay_protocol::stop_relay_of(app.relay->slot, app.relay->status, *gone.org_id);
  }
  // Forgotten for this run even when that could not be saved; the command then answers why.
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // A successful removal answers JSON null.
  co_return json::Text{"null"};
}

asio::awaitable<void> resume_relay_at_start(const relay_client::RelayContext& app) {
  auto& state = *app.state;
  // A store that could not be loaded (already logged) has no server to resume.
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return;
  std::optional<std::string> org;
  {
    auto guard = co_await state.records_lock.read();
    auto& records = state.servers.records;
    auto first = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.connection_id.has_value(); });
    // Only the first record with a connection id is looked at. If that record has no organisation,
    // no relay starts, even when a later record has one.
    if (first != records.end()) org = first->org_id;
  }
  if (org) relay_client::start_relay(app, *org);
}

}  // namespace corvanelle::local_mcp_commands
