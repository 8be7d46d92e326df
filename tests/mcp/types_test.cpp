/*
 * Checks how MCP tool summaries map to and from JSON, which server transport names are accepted,
 * and the display texts of probe errors. The tool-summary cases parse each text with the JSON
 * reader and convert it with tool_summary_from_json. Each accepted case is compared both as a
 * value and as the text written back, which puts name, description, inputSchema and annotations in
 * that order whatever the input order. Duplicate keys are refused through decode_text. Transport
 * names must match exactly in case, both through parse_server_transport and through JSON decoding.
 */
#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/write.hpp"

namespace corvanelle::mcp {
namespace {

// A case whose expected value is nullopt only checks that the input is refused; its written text
// is not looked at.
TEST(ToolSummary, ReadsSkippingUnknownMembersAndNullAsAbsent) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ToolSummary> expected;  // nullopt: refused
    const char* written;
  };
  const Case cases[] = {
      {"all four, unknown skipped",
       R"({"title":"T","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object"},"description":"d","name":"echo"})",
       ToolSummary{"echo", "d", nlohmann::json{{"type", "object"}}, nlohmann::json{{"readOnlyHint", true}}},
       R"({"name":"echo","description":"d","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})"},
      {"nulls read as absent", R"({"name":"a","description":null,"inputSchema":null,"annotations":null})",
       ToolSummary{"a", std::nullopt, std::nullopt, std::nullopt}, R"({"name":"a"})"},
      {"name only", R"({"name":"a"})", ToolSummary{"a", std::nullopt, std::nullopt, std::nullopt}, R"({"name":"a"})"},
      {"missing name", R"({"description":"d"})", std::nullopt, ""},
      {"name not a string", R"({"name":5})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.text);
    // Asserting on the parse first means a malformed fixture stops here, not inside the
    // conversion.
    ASSERT_TRUE(value.has_value());
    auto tool = tool_summary_from_json(*value);
    if (!c.expected) {
      EXPECT_FALSE(tool.has_value());
      continue;
    }
    // Streaming tool.error() puts the reason for the refusal into the failure message when a valid
    // case is refused.
    ASSERT_TRUE(tool.has_value()) << tool.error();
    EXPECT_EQ(*tool, *c.expected);
    // Members that were null come back absent, so the nulls case writes back only the name.
    EXPECT_EQ(tool_summary_to_json_text(*tool), c.written);
  }
}

// Duplicates are caught while decoding the text, before any member is converted. The check looks
// only for the substring that names the field, so the rest of the message may change.
TEST(ToolSummary, DuplicateMemberInTextIsRefused) {
  auto tool = json::decode_text<ToolSummary>(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(tool.has_value());
  EXPECT_NE(tool.error().message.find("duplicate field `name`"), std::string::npos);
}

TEST(ServerTransport, OnlyTheTwoNamesAreRead) {
  EXPECT_EQ(parse_server_transport("streamable_http"), ServerTransport::streamable_http);
  EXPECT_EQ(parse_server_transport("sse"), ServerTransport::sse);
  for (auto bad : {"SSE", "http", "auto", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_server_transport(bad).has_value());
    // The same bad names are also quoted as JSON strings and decoded, so the enum's JSON reader
    // must apply the same rule as parse_server_transport.
    EXPECT_FALSE(json::decode_text<ServerTransport>(fmt::format("\"{}\"", bad)).has_value());
  }
  // Writing keeps the vector's order and uses the same lowercase names that parsing accepts.
  EXPECT_EQ(json::write(std::vector{ServerTransport::sse, ServerTransport::streamable_http}),
            R"(["sse","streamable_http"])");
}

TEST(ProbeError, DisplayTexts) {
  // The challenge carried by SignInRequired does not show in its text; Unreachable prefixes its
  // reason, and Failed shows its text unchanged.
  EXPECT_EQ(display(SignInRequired{"Bearer realm=\"x\""}), "sign-in required");
  EXPECT_EQ(display(Unreachable{"no MCP response within 20s"}), "server unreachable: no MCP response within 20s");
  EXPECT_EQ(display(Failed{"GET answered http 404 Not Found"}), "GET answered http 404 Not Found");
}

}  // namespace
}  // namespace corvanelle::mcp
