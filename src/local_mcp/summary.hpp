// What the front end sees of a server: `ServerSummary`, without any secret (no token, credential, relay
// token or header value). The same JSON is the payload of "local-mcp:changed", the answer of the listing
// and of every command that returns one server. Also the account identifier a server is registered under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "local_mcp/records.hpp"

namespace corvanelle::local_mcp {

// The catalog slug of every user-added server.
inline constexpr std::string_view custom_mcp_slug = "custom-mcp";

struct ServerSummary {
  std::string id;
  std::string name;
  std::string slug{custom_mcp_slug};
  std::string url;
  std::string auth_kind;  // "none", "static" or "oauth"
  ServerTransport transport = ServerTransport::streamable_http;
  std::uint64_t headers_count = 0;
  ServerStatus status = ServerStatus::error;
  std::optional<std::string> connection_id;
  std::optional<std::string> org_id;
  std::optional<std::string> account_label;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::vector<ToolSummary> tools;
  std::optional<std::string> last_error;
  std::string added_at;
  bool operator==(const ServerSummary&) const = default;
};

ServerSummary summarize_server(const ServerRecord& record);
std::vector<ServerSummary> summarize_servers(const std::vector<ServerRecord>& records);

// Compact JSON text, members in their fixed order, absent optional members left out.
std::string write_server_summary(const ServerSummary& summary);
// A JSON array of summaries, compact.
std::string write_server_summaries(const std::vector<ServerSummary>& summaries);
// The answer of a command that returns one server: its summary's text.
std::string serialize_summary(const ServerSummary& summary);

// "{subject}@{host}": the subject is the "sub" of a three-part bearer token (a non-empty string, or a number
// as its decimal text), else the trimmed server name, else "anonymous"; the host is the URL's host with
// ":port" when the port is not the scheme's default, or "local" when the URL has none or does not parse.
std::string account_label_for(const std::optional<std::string>& token, const std::optional<std::string>& server_name,
                              std::string_view url);

}  // namespace corvanelle::local_mcp

template <>
struct corvanelle::json::Record<corvanelle::local_mcp::ServerSummary> {
  using T = corvanelle::local_mcp::ServerSummary;
  static constexpr std::string_view name = "ServerSummary";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("slug", &T::slug), field("url", &T::url),
      field("authKind", &T::auth_kind), field("transport", &T::transport), field("headersCount", &T::headers_count),
      field("status", &T::status), field("connectionId", &T::connection_id).omit_absent(),
      field("orgId", &T::org_id).omit_absent(), field("accountLabel", &T::account_label).omit_absent(),
      field("serverName", &T::server_name).omit_absent(), field("serverVersion", &T::server_version).omit_absent(),
      field("tools", &T::tools), field("lastError", &T::last_error).omit_absent(), field("addedAt", &T::added_at));
};
