// The MCP client's shared records: what a probe learns about a server (its tools, the transport that
// answered) and how it fails. The server store keeps these in its records, so their JSON forms are stable.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"

namespace corvanelle::mcp {

// ---- tools ----------------------------------------------------------------------------------------------------

// One tool of a server. JSON keys "name", "description", "inputSchema", "annotations", written in that order;
// the three optional members are left out when absent (never written as null). Reading skips unknown members
// and takes null as absent.
struct ToolSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> annotations;
  friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
};

[[nodiscard]] std::expected<ToolSummary, std::string> tool_summary_from_json(const nlohmann::json& value);
std::string tool_summary_to_json_text(const ToolSummary& tool);

// ---- transports -----------------------------------------------------------------------------------------------

// The transport a server answers on: "streamable_http" or "sse" (legacy HTTP+SSE). No other text is read.
enum class ServerTransport { streamable_http, sse };

std::string_view transport_name(ServerTransport transport);
[[nodiscard]] std::optional<ServerTransport> parse_server_transport(std::string_view text);

// Which transports a probe may try: "auto", "streamable_http" or "sse".
enum class TransportChoice { automatic, streamable_http, sse };

std::string_view choice_name(TransportChoice choice);

// ---- probe outcomes -------------------------------------------------------------------------------------------

// The server answered 401; the WWW-Authenticate value it sent, when it sent a printable one.
struct SignInRequired {
  std::optional<std::string> www_authenticate;
  friend bool operator==(const SignInRequired&, const SignInRequired&) = default;
};
// Nothing answered: connection refused, time-out, no MCP answer in time.
struct Unreachable {
  std::string message;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
// Something answered, but not as an MCP server of that transport.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using ProbeError = std::variant<SignInRequired, Unreachable, Failed>;

// "sign-in required", "server unreachable: {}", "{}". Never carries a header value or a token.
std::string display(const ProbeError& error);

// What a successful probe learned. Names, versions, descriptions and titles come with their control
// characters (other than tab and line feed) replaced by U+FFFD.
struct ProbeReport {
  std::string server_name;     // serverInfo.name of the initialize result; empty without serverInfo
  std::string server_version;  // serverInfo.version; empty without serverInfo
  std::vector<ToolSummary> tools;
  ServerTransport transport = ServerTransport::streamable_http;  // the transport that answered
  std::optional<std::string> tools_cut;  // why `tools` is shorter than the server's list; none when complete
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// A failed probe: the error, and the transport it belongs to — the user's explicit choice, or under "auto"
// the transport whose attempt produced the error — so that a stored server keeps the transport to retry.
struct ProbeFailure {
  ProbeError error;
  ServerTransport transport = ServerTransport::streamable_http;
  friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;
};

}  // namespace corvanelle::mcp

namespace corvanelle::json {

template <>
struct Record<mcp::ToolSummary> {
  static constexpr std::string_view name = "ToolSummary";
  static constexpr auto fields = std::make_tuple(field("name", &mcp::ToolSummary::name),
                                                 field("description", &mcp::ToolSummary::description).omit_absent(),
                                                 field("inputSchema", &mcp::ToolSummary::input_schema).omit_absent(),
                                                 field("annotations", &mcp::ToolSummary::annotations).omit_absent());
};

template <>
struct Enum<mcp::ServerTransport> {
  static constexpr std::string_view name = "ServerTransport";
  static constexpr std::array<std::pair<std::string_view, mcp::ServerTransport>, 2> values{{
      {"streamable_http", mcp::ServerTransport::streamable_http},
      {"sse", mcp::ServerTransport::sse},
  }};
};

template <>
struct Enum<mcp::TransportChoice> {
  static constexpr std::string_view name = "TransportChoice";
  static constexpr std::array<std::pair<std::string_view, mcp::TransportChoice>, 3> values{{
      {"auto", mcp::TransportChoice::automatic},
      {"streamable_http", mcp::TransportChoice::streamable_http},
      {"sse", mcp::TransportChoice::sse},
  }};
};

}  // namespace corvanelle::json
