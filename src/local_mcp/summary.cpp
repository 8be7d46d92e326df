/*
 * Turns stored server records into the summaries the front end receives, and writes them as JSON
 * through the json::Record description of ServerSummary. summarize_server copies a record field by
 * field but replaces the auth state with a kind label and the headers with a count, so no token or
 * header value reaches the summary. summarize_servers keeps the list's order. account_label_for
 * builds the "{subject}@{host}" identifier from a bearer token's claims, the server name and the
 * URL.
 */
#include "local_mcp/summary.hpp"

#include <fmt/format.h>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "runtime/base64.hpp"
#include "runtime/utf8.hpp"
#include "url/url.hpp"

namespace corvanelle::local_mcp {

namespace {

// Any auth alternative other than StaticToken and OAuthState is reported as "none".
std::string auth_kind(const AuthState& auth) {
  if (std::holds_alternative<StaticToken>(auth)) return "static";
  if (std::holds_alternative<OAuthState>(auth)) return "oauth";
  return "none";
}

// The "sub" claim of a JWT-shaped token, read without checking any signature: it only names the account.
std::optional<std::string> token_subject(std::string_view token) {
  // Exactly two dots are required: "a.b.c" yields the payload "b", while "a.b" and "a.b.c.d" yield
  // no subject.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // The trailing '=' characters were stripped just above because the decoder is told padding is
  // forbidden.
  auto bytes = runtime::base64_decode(payload, runtime::Base64Alphabet::url_safe, runtime::Base64Padding::forbidden);
  if (!bytes) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto sub = claims->find("sub");
  if (sub == claims->end()) return std::nullopt;
  // An empty "sub" string gives no subject, so account_label_for falls back on the server name.
  if (sub->is_string()) {
    const auto& text = sub->get_ref<const std::string&>();
    if (!text.empty()) return text;
    return std::nullopt;
  }
  // Unsigned is tested before signed, so a stored 42 becomes "42" from either test; a float goes
  // through json::format_double.
  if (sub->is_number_unsigned()) return std::to_string(sub->get<std::uint64_t>());
  if (sub->is_number_integer()) return std::to_string(sub->get<std::int64_t>());
  if (sub->is_number_float()) return json::format_double(sub->get<double>());
  return std::nullopt;
}

std::string account_host(std::string_view text) {
  auto parsed = url::parse(text);
  // A URL that fails to parse, has no host or has an empty host is labelled "local".
  if (!parsed || !parsed->host || parsed->host->empty()) return "local";
  if (parsed->port) return fmt::format("{}:{}", *parsed->host, *parsed->port);
  return *parsed->host;
}

}  // namespace

// The slug is not copied and keeps its default, custom_mcp_slug.
ServerSummary summarize_server(const ServerRecord& r) {
  ServerSummary s;
  s.id = r.id;
  s.name = r.name;
  s.url = r.url;
  s.auth_kind = auth_kind(r.auth);
  s.transport = r.transport;
  s.headers_count = r.headers.size();
  s.status = r.status;
  s.connection_id = r.connection_id;
  s.org_id = r.org_id;
  s.account_label = r.account_label;
  s.server_name = r.server_name;
  s.server_version = r.server_version;
  s.tools = r.tools;
  s.last_error = r.last_error;
  s.added_at = r.added_at;
  return s;
}

std::vector<ServerSummary> summarize_servers(const std::vector<ServerRecord>& records) {
  std::vector<ServerSummary> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(summarize_server(r));
  return out;
}

std::string write_server_summary(const ServerSummary& summary) { return json::write(summary); }

std::string write_server_summaries(const std::vector<ServerSummary>& summaries) { return json::write(summaries); }

// Delegates to write_server_summary, so a command's answer matches one element of the changed
// event's array.
std::string serialize_summary(const ServerSummary& summary) { return write_server_summary(summary); }

std::string account_label_for(const std::optional<std::string>& token, const std::optional<std::string>& server_name,
                              std::string_view url) {
  std::optional<std::string> subject = token ? token_subject(*token) : std::nullopt;
  if (!subject && server_name) {
    // A name made only of white space is not used as the subject.
    const auto trimmed = runtime::trim_unicode_white_space(*server_name);
    if (!trimmed.empty()) subject = std::string(trimmed);
  }
  return fmt::format("{}@{}", subject.value_or("anonymous"), account_host(url));
}

}  // namespace corvanelle::local_mcp
