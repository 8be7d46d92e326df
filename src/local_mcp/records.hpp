// The user's MCP servers as they are stored: `ServerRecord` and its parts, with their JSON.
//
// A record is written with all 17 members in the order below (an absent optional text as null). On reading,
// members may come in any order, unknown members are skipped, a member given twice is refused ("duplicate
// field `k`"), a missing id, name, url, auth, status or added_at is refused ("missing field `k`"), and the
// optional texts read null and absence alike. The OAuth metadata and token objects keep the further members
// they were read with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_syntax/http_syntax.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "mcp/types.hpp"
#include "oauth/types.hpp"

namespace corvanelle::local_mcp {

using mcp::ServerTransport;
using mcp::ToolSummary;

enum class ServerStatus { needs_auth, ready, online, offline, error };

std::string_view status_name(ServerStatus status);

// How the server is authenticated: tagged by "kind" ("none", "static", "o_auth"), which is written first.
struct NoAuth {
  bool operator==(const NoAuth&) const = default;
};
struct StaticToken {
  std::string token;  // the bearer token the user pasted
  bool operator==(const StaticToken&) const = default;
};
struct OAuthState {
  std::optional<std::string> www_authenticate;  // the last WWW-Authenticate value of a 401
  std::optional<oauth::AuthorizationServerMetadata> metadata;
  std::optional<oauth::OAuthCredentials> credentials;
  bool operator==(const OAuthState&) const = default;
};
using AuthState = std::variant<NoAuth, StaticToken, OAuthState>;

struct ServerRecord {
  std::string id;  // "lm_" and 32 lower-case hexadecimal digits
  std::string name;
  std::string url;
  AuthState auth = NoAuth{};
  ServerTransport transport = ServerTransport::streamable_http;
  http_syntax::HeaderPairs headers;  // custom request headers, in stored order; the values are secrets
  std::optional<std::string> relay_token;
  std::optional<std::string> connection_id;
  std::optional<std::string> org_id;
  std::optional<std::string> account_label;
  std::optional<std::string> external_account_id;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::vector<ToolSummary> tools;
  ServerStatus status = ServerStatus::error;
  std::optional<std::string> last_error;
  std::string added_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  bool operator==(const ServerRecord&) const = default;
};

// The bearer token of an AuthState: the pasted token, or the OAuth access token when credentials with a
// token answer are present; none otherwise.
std::optional<std::string> current_access_token(const AuthState& auth);

// The record with this id in the list, or null.
ServerRecord* find_record(std::vector<ServerRecord>& records, std::string_view id);
const ServerRecord* find_record(const std::vector<ServerRecord>& records, std::string_view id);

// The list of records as one compact JSON array, in stored member order.
std::string write_records(const std::vector<ServerRecord>& records);
// One JSON array of records (white space around it allowed, nothing else); the reader's error otherwise.
[[nodiscard]] std::expected<std::vector<ServerRecord>, json::ReadError> read_records(std::string_view text);

}  // namespace corvanelle::local_mcp

namespace corvanelle::json {

template <>
struct Enum<local_mcp::ServerStatus> {
  using T = local_mcp::ServerStatus;
  static constexpr std::string_view name = "ServerStatus";
  static constexpr std::array<std::pair<std::string_view, T>, 5> values{{{"needs_auth", T::needs_auth},
                                                                         {"ready", T::ready},
                                                                         {"online", T::online},
                                                                         {"offline", T::offline},
                                                                         {"error", T::error}}};
};

template <>
struct Record<local_mcp::NoAuth> {
  static constexpr std::string_view name = "None";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<local_mcp::StaticToken> {
  static constexpr std::string_view name = "Static";
  static constexpr auto fields = std::make_tuple(field("token", &local_mcp::StaticToken::token));
};
template <>
struct Record<local_mcp::OAuthState> {
  using T = local_mcp::OAuthState;
  static constexpr std::string_view name = "OAuth";
  static constexpr auto fields =
      std::make_tuple(field("www_authenticate", &T::www_authenticate), field("metadata", &T::metadata),
                      field("credentials", &T::credentials));
};
template <>
struct Union<local_mcp::AuthState> {
  static constexpr std::string_view name = "AuthState";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives =
      std::make_tuple(alt<local_mcp::NoAuth>("none", "None"), alt<local_mcp::StaticToken>("static", "Static"),
                      alt<local_mcp::OAuthState>("o_auth", "OAuth"));
};

template <>
struct Record<local_mcp::ServerRecord> {
  using T = local_mcp::ServerRecord;
  static constexpr std::string_view name = "ServerRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("url", &T::url), field("auth", &T::auth),
      field("transport", &T::transport).defaulted(), field("headers", &T::headers).defaulted(),
      field("relay_token", &T::relay_token), field("connection_id", &T::connection_id), field("org_id", &T::org_id),
      field("account_label", &T::account_label), field("external_account_id", &T::external_account_id),
      field("server_name", &T::server_name), field("server_version", &T::server_version),
      field("tools", &T::tools).defaulted(), field("status", &T::status), field("last_error", &T::last_error),
      field("added_at", &T::added_at));
};

}  // namespace corvanelle::json
