// Adding a server against the fake MCP service: what the probe's tool listing stores (every page, each name
// once, a cut list said in lastError) and what a failed probe's lastError and log lines say of the URL.
#include "local_mcp_commands/add.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "local_mcp/fixture.hpp"
#include "mcp/fake_mcp.hpp"

namespace corvanelle::local_mcp_commands {
namespace {

using namespace local_mcp::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// One tools/list page, found under the cursor it answers ("" for the first request).
struct Page {
  std::vector<json> tools;
  std::optional<std::string> next;
};
using Pages = std::map<std::string, Page>;

mcp::testing::Answer paged(Pages pages) {
  return [pages = std::move(pages)](const json& request) -> json {
    if (request["method"] != "tools/list") return mcp::testing::default_answer(request);
    const auto cursor = request.contains("params") ? request["params"].value("cursor", "") : std::string();
    const auto it = pages.find(cursor);
    if (it == pages.end()) return {{"__raw", {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32602}, {"message", "bad cursor"}}}}}};
    json result = {{"tools", it->second.tools}};
    if (it->second.next) result["nextCursor"] = *it->second.next;
    return result;
  };
}

// `count` tools named t0, t1, ..., one per page.
Pages one_per_page(int count) {
  Pages pages;
  for (int i = 0; i < count; ++i) {
    Page page{{mcp::testing::tool("t" + std::to_string(i))}, std::nullopt};
    if (i + 1 < count) page.next = "p" + std::to_string(i + 1);
    pages[i == 0 ? "" : "p" + std::to_string(i)] = std::move(page);
  }
  return pages;
}

struct Added {
  json summary;
  std::string log;
};

Added add(const std::string& url, const mcp::ProbeOptions& probe) {
  StoreDir dir;
  Events events;
  LogCapture log;
  local_mcp::LocalMcpState state(test_client(), dir.data, events.emitter());
  AddServerInput input;
  input.name = "Files";
  input.url = url;
  auto added = run(local_mcp_add(state, std::move(input), probe));
  EXPECT_TRUE(added) << added.error();
  return {added ? json::parse(added->text) : json(), log.text()};
}

mcp::ProbeOptions generous() {
  mcp::ProbeOptions probe;
  probe.attempt_deadline = 30s;
  return probe;
}

std::vector<std::string> names_of(const json& summary) {
  std::vector<std::string> out;
  for (const auto& t : summary["tools"]) out.push_back(t["name"]);
  return out;
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// The listing is bounded by the tools and bytes it holds, never by a number of pages; a cursor that comes back
// ends it; a repeated name keeps its first tool; a cut list keeps the server ready and says so in lastError.
TEST(AddServer, ToolListing) {
  const Page looping{{mcp::testing::tool("a"), mcp::testing::tool("b")}, "again"};
  auto first_x = mcp::testing::tool("x");
  auto second_x = mcp::testing::tool("x");
  second_x["description"] = "the other x";
  struct Case {
    const char* name;
    Pages pages;
    std::function<void(mcp::ListLimits&)> limit;
    std::vector<std::string> tools;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"230 tools, one per page", one_per_page(230), {}, numbered(230), std::nullopt},
      {"a server that ignores the cursor", {{"", looping}, {"again", looping}}, {}, {"a", "b"}, std::nullopt},
      {"cursors in a ring", {{"", {{mcp::testing::tool("a")}, "1"}}, {"1", {{mcp::testing::tool("b")}, "2"}},
                              {"2", {{mcp::testing::tool("c")}, "1"}}}, {}, {"a", "b", "c"}, std::nullopt},
      {"a name listed twice", {{"", {{first_x, mcp::testing::tool("y")}, "2"}}, {"2", {{second_x, mcp::testing::tool("z")}, std::nullopt}}},
       {}, {"x", "y", "z"}, std::nullopt},
      {"cut at the tool bound", one_per_page(30), [](mcp::ListLimits& l) { l.max_tools = 12; }, numbered(12),
       "the tool list was cut at 12 tools"},
      {"exactly the tool bound", one_per_page(12), [](mcp::ListLimits& l) { l.max_tools = 12; }, numbered(12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService fake;
    fake.route("*", "/mcp", mcp::testing::streamable(paged(c.pages)));
    auto probe = generous();
    if (c.limit) c.limit(probe.list_limits);
    const auto added = add(fake.url("/mcp"), probe);
    EXPECT_EQ(added.summary["status"], "ready");
    EXPECT_EQ(names_of(added.summary), c.tools);
    if (c.last_error) {
      EXPECT_EQ(added.summary.value("lastError", ""), *c.last_error);
    } else {
      EXPECT_FALSE(added.summary.contains("lastError")) << added.summary["lastError"];
    }
    if (std::string(c.name) == "a name listed twice") {
      EXPECT_EQ(added.summary["tools"][0]["description"], "the x tool");
    }
  }
}

// The bytes of the answers bound the listing too: the page that brings them past the bound is left out.
TEST(AddServer, ToolListingCutByItsBytes) {
  test::FakeService fake;
  fake.route("*", "/mcp", mcp::testing::streamable(paged(one_per_page(50))));
  auto probe = generous();
  probe.list_limits.max_bytes = 1000;  // each page's answer is about 150 bytes
  const auto added = add(fake.url("/mcp"), probe);
  EXPECT_EQ(added.summary["status"], "ready");
  const auto names = names_of(added.summary);
  EXPECT_GE(names.size(), 1u);
  EXPECT_LT(names.size(), 10u);
  EXPECT_EQ(names, numbered(static_cast<int>(names.size())));
  EXPECT_EQ(added.summary.value("lastError", ""), "the tool list was cut at 1000 bytes of answers");
}

// A key in the URL's query reaches neither the stored and shown lastError nor a log line.
TEST(AddServer, UnreachableServerKeepsTheUrlsSecretsOutOfItsTexts) {
  test::RefusedPort refused;
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port) + "/mcp";
  const auto added = add(base + "?api_key=sk-live-K7", generous());
  EXPECT_EQ(added.summary["status"], "error");
  EXPECT_EQ(added.summary["url"], base + "?api_key=sk-live-K7");  // the server's address itself is kept
  const std::string last_error = added.summary.value("lastError", "");
  EXPECT_TRUE(last_error.starts_with("server unreachable: error sending request for url (" + base + "): ")) << last_error;
  EXPECT_EQ(last_error.find("sk-live-K7"), std::string::npos) << last_error;
  EXPECT_NE(added.log.find("local-mcp: added"), std::string::npos) << added.log;
  EXPECT_EQ(added.log.find("sk-live-K7"), std::string::npos) << added.log;
}

}  // namespace
}  // namespace corvanelle::local_mcp_commands
