/*
 * Implements the add-server command. add_task first makes sure the store is loaded, then checks
 * the name, the URL, that the name is unique, the token, the transport and the headers, in that
 * order; the first failure is returned unchanged. It then builds the record, probes the server
 * with no lock held, and lets apply_probe set the transport, status, auth and identity. Finally it
 * logs the record and hands it to update_servers, which saves and announces it. The reply is
 * written before the record is moved into the list.
 */
#include "local_mcp_commands/add.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "http_syntax/http_syntax.hpp"
#include "local_mcp/rules.hpp"
#include "local_mcp/summary.hpp"
#include "net/http.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/time.hpp"
#include "runtime/utf8.hpp"
#include "unicode/unicode.hpp"
#include "url/url.hpp"

namespace corvanelle::local_mcp_commands {

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::commands");

std::string_view trim(std::string_view text) { return runtime::trim_unicode_white_space(text); }

// Counts decoded scalar values, so "é" (two bytes) counts as one. The max with 1 makes i advance
// on every pass, so the loop ends even when a decode reports length 0.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += std::max<std::size_t>(runtime::decode_utf8_at(text, i).length, 1);
  return n;
}

// The names as the uniqueness check compares them: trimmed, then fully lower-cased.
std::string name_key(std::string_view name) { return unicode::to_lower_full(trim(name)); }

// The status as the add log line names it.
std::string_view status_label(local_mcp::ServerStatus status) {
  // The error case breaks out of the switch to the final return, so error and any value outside
  // the listed cases print "Error".
  switch (status) {
    case local_mcp::ServerStatus::needs_auth: return "NeedsAuth";
    case local_mcp::ServerStatus::ready: return "Ready";
    case local_mcp::ServerStatus::online: return "Online";
    case local_mcp::ServerStatus::offline: return "Offline";
    case local_mcp::ServerStatus::error: break;
  }
  return "Error";
}

}  // namespace

// The external account id is derived from the token, the server name and the URL. The account
// label is set to the user's name for the server, not to that id.
void take_probed_identity(local_mcp::ServerRecord& record, const std::optional<std::string>& token,
                          mcp::ProbeReport& report) {
  // The copy is taken before report.server_name is moved into the record, so account_label_for
  // reads the real name.
  std::optional<std::string> server_name = report.server_name;
  record.external_account_id = local_mcp::account_label_for(token, server_name, record.url);
  record.account_label = record.name;
  record.server_name = std::move(report.server_name);
  record.server_version = std::move(report.server_version);
  record.tools = std::move(report.tools);
}

namespace {

// What the probe's outcome changes in the new record.
void apply_probe(local_mcp::ServerRecord& record, const std::optional<std::string>& token,
                 std::expected<mcp::ProbeReport, mcp::ProbeFailure> probed) {
  // On success the status is ready, and the transport is whichever one the probe found to work.
  if (probed) {
    record.transport = probed->transport;
    take_probed_identity(record, token, *probed);
    record.status = local_mcp::ServerStatus::ready;
    // A cut tool list is shown, while the server stays ready with the tools it has.
    record.last_error = std::move(probed->tools_cut);
    return;
  }
  // A failed first probe keeps the transport it belongs to (the user's choice, or the one whose attempt
  // answered 401 or failed last), so that the probe after a sign-in and the bridge use the right one.
  record.transport = probed.error().transport;
  const mcp::ProbeError& error = probed.error().error;
  // With a pasted token, a 401 leaves the static auth in place and marks the record as an error.
  // Without a token, the auth becomes OAuthState holding the server's WWW-Authenticate challenge,
  // and the status becomes needs_auth.
  if (const auto* sign_in = std::get_if<mcp::SignInRequired>(&error)) {
    if (token) {
      record.status = local_mcp::ServerStatus::error;
      record.last_error = "the server rejected the access token (401)";
    } else {
      record.auth = local_mcp::OAuthState{sign_in->www_authenticate, std::nullopt, std::nullopt};
      record.status = local_mcp::ServerStatus::needs_auth;
    }
    return;
  }
  // Every other probe failure becomes an error, and its display text is stored for the front end.
  record.status = local_mcp::ServerStatus::error;
  record.last_error = mcp::display(error);
}

}  // namespace

std::expected<std::string, std::string> check_server_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return std::unexpected("give the server a name");
  // The length is counted after trimming: 80 characters are accepted and 81 are refused.
  if (count_chars(trimmed) > max_name_chars) return std::unexpected("keep the name under 80 characters");
  return std::string(trimmed);
}

std::expected<std::string, std::string> check_server_url(std::string_view text) {
  // The scheme and host checks apply to the parsed URL, and the stored URL is the parser's href,
  // not the user's text.
  auto parsed = url::parse(trim(text));
  if (!parsed) return std::unexpected(fmt::format("that is not a valid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected("the server URL must start with http:// or https://");
  if (!parsed->host || parsed->host->empty()) return std::unexpected("the server URL needs a host");
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected(
        "the server URL must not contain a user name or password — paste an access token or add a header instead");
  }
  return parsed->href();
}

std::expected<std::optional<std::string>, std::string> check_static_token(const std::optional<std::string>& token) {
  if (!token) return std::optional<std::string>{};
  const std::string_view trimmed = trim(*token);
  // A token made only of white space is treated as no token, so no Authorization header is built
  // from it.
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!http_syntax::is_header_value(trimmed)) {
    return std::unexpected(
        "the access token cannot be sent in a request header — it holds a line break or another control character");
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<mcp::TransportChoice, std::string> parse_transport_choice(const std::optional<std::string>& text) {
  if (!text) return mcp::TransportChoice::automatic;
  // Only ASCII is lower-cased, so " SSE " is accepted as sse. The error message echoes the
  // trimmed, lower-cased text.
  const std::string choice = http_syntax::ascii_lower(trim(*text));
  if (choice.empty() || choice == "auto") return mcp::TransportChoice::automatic;
  if (choice == "streamable_http" || choice == "streamable-http" || choice == "http")
    return mcp::TransportChoice::streamable_http;
  if (choice == "sse") return mcp::TransportChoice::sse;
  return std::unexpected(fmt::format("unknown transport `{}` (use auto, streamable_http or sse)", choice));
}

std::expected<http_syntax::HeaderPairs, std::string> check_custom_headers(http_syntax::HeaderPairs headers) {
  // Sorting comes before trimming, so the order is by each name as the user entered it.
  std::ranges::sort(headers);
  http_syntax::HeaderPairs kept;
  for (auto& [name, value] : headers) {
    const std::string_view trimmed = trim(name);
    // A blank name is dropped silently, and dropped names do not count toward the limit.
    if (trimmed.empty()) continue;
    if (!http_syntax::is_token(trimmed)) return std::unexpected(fmt::format("`{}` is not a valid header name", trimmed));
    if (!http_syntax::is_header_value(value))
      return std::unexpected(fmt::format("the value for header `{}` is not valid", trimmed));
    if (local_mcp::is_reserved_header(trimmed)) return std::unexpected(fmt::format("header `{}` cannot be customised", trimmed));
    kept.emplace_back(std::string(trimmed), std::move(value));
  }
  // The limit is applied to the kept pairs: 32 are accepted and 33 are refused.
  if (kept.size() > max_custom_headers) return std::unexpected("keep custom headers under 32");
  return kept;
}

std::string new_server_id() {
  std::string id = "lm_" + runtime::uuid_v4();
  // Removing the four hyphens from the 36-character UUID leaves 32 hex digits, so the id is 35
  // characters long.
  std::erase(id, '-');
  return id;
}

namespace {

// The command's task. (Its callers pass named values: g++ 12 destroys a coroutine's defaulted argument twice.)
asio::awaitable<std::expected<json::Text, std::string>> add_task(local_mcp::LocalMcpState& state, AddServerInput input,
                                                                 mcp::ProbeOptions probe) {
  // The load runs before any check, so an unavailable store answers with its own reason before
  // anything else.
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  auto name = check_server_name(input.name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto url = check_server_url(input.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  {
    const std::string wanted = name_key(*name);
    // The read guard is released at the end of this block, before the slow probe, so the lock is
    // never held across the network wait.
    auto guard = co_await state.records_lock.read();
    for (const auto& r : state.servers.records) {
      if (name_key(r.name) == wanted)
        co_return std::unexpected(fmt::format("a server named \"{}\" already exists — pick another name", *name));
    }
  }
  auto token = check_static_token(input.static_token);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto choice = parse_transport_choice(input.transport);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  auto headers = check_custom_headers(std::move(input.headers));
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  local_mcp::ServerRecord record;
  record.id = new_server_id();
  record.name = std::move(*name);
  record.url = std::move(*url);
  // Without a token the record keeps its default auth; apply_probe may later replace it with
  // OAuthState.
  if (*token) record.auth = local_mcp::StaticToken{**token};
  record.headers = *headers;
  // This starting status is overwritten by apply_probe on every path.
  record.status = local_mcp::ServerStatus::error;
  record.added_at = runtime::utc_now_iso8601();

  // No lock is held while the server is probed.
  auto probed = co_await mcp::probe_server(state.client, record.url, *token, *headers, *choice, probe);
  apply_probe(record, *token, std::move(probed));

  logger->info("local-mcp: added {} ({}) → {}", record.id, net::redact_url(record.url), status_label(record.status));
  // The reply is built now because the record is moved into the list below.
  json::Text reply{local_mcp::serialize_summary(local_mcp::summarize_server(record))};

  auto saved = co_await local_mcp::update_servers(state, [&](std::vector<local_mcp::ServerRecord>& records) {
    // Removing any record with the same id first means the id appears in the list only once.
    std::erase_if(records, [&](const local_mcp::ServerRecord& r) { return r.id == record.id; });
    records.push_back(std::move(record));
    return true;
  });
  // The change always returns true, so update_servers always returns a value and the dereference
  // is valid.
  if (!*saved) co_return std::unexpected(std::move(saved->error()));
  co_return reply;
}

}  // namespace

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_add(local_mcp::LocalMcpState& state, AddServerInput input) {
  mcp::ProbeOptions probe;
  return add_task(state, std::move(input), std::move(probe));
}

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_add(local_mcp::LocalMcpState& state, AddServerInput input,
                                                                      const mcp::ProbeOptions& probe) {
  // The copy is moved into add_task's by-value parameter, so the coroutine frame owns its own
  // options rather than the caller's reference.
  mcp::ProbeOptions copy = probe;
  return add_task(state, std::move(input), std::move(copy));
}

}  // namespace corvanelle::local_mcp_commands
