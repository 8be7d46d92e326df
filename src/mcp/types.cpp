/*
 * Thin helpers over the JSON record and enum tables declared in types.hpp: ToolSummary goes
 * through the generic decode and write, and the transport enums map to and from their names.
 */
#include "mcp/types.hpp"

#include <fmt/core.h>

#include "json/write.hpp"

namespace corvanelle::mcp {

std::expected<ToolSummary, std::string> tool_summary_from_json(const nlohmann::json& value) {
  return json::decode<ToolSummary>(value);
}

std::string tool_summary_to_json_text(const ToolSummary& tool) { return json::write(tool); }

std::string_view transport_name(ServerTransport transport) {
  // Any value other than sse is named streamable_http.
  return transport == ServerTransport::sse ? "sse" : "streamable_http";
}

std::optional<ServerTransport> parse_server_transport(std::string_view text) {
  // Exact, case-sensitive match against the two names in the Enum table.
  for (const auto& [name, value] : json::Enum<ServerTransport>::values)
    if (name == text) return value;
  return std::nullopt;
}

std::string_view choice_name(TransportChoice choice) {
  switch (choice) {
    case TransportChoice::streamable_http: return "streamable_http";
    case TransportChoice::sse: return "sse";
    case TransportChoice::automatic: break;
  }
  // automatic breaks out of the switch and returns "auto".
  return "auto";
}

std::string display(const ProbeError& error) {
  struct Visitor {
    std::string operator()(const SignInRequired&) const { return "sign-in required"; }
    std::string operator()(const Unreachable& e) const { return fmt::format("server unreachable: {}", e.message); }
    std::string operator()(const Failed& e) const { return e.message; }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace corvanelle::mcp
