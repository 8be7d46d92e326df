// The service call of the local-server commands and the relay against the in-process fake service.
#include "gateway/local_mcp_api.hpp"

#include <gtest/gtest.h>

#include "local_mcp/fixture.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::gateway {
namespace {

using namespace local_mcp::testing;
using test::FakeService;

// Fixture pairing a fake service with gateway state. When configured, both upstream slots point at
// the fake's base URL. The bearer is set to the given token, which may be absent, so each half of
// a session can be left out on its own.
struct Service {
  FakeService fake;
  gateway::GatewayState state{test_client()};
  Service(bool configured, std::optional<std::string> token) {
    if (configured) {
      state.upstreams->value = gateway::GatewayUpstreams{{gateway::GatewayUpstream{fake.base_url(), test_client()},
                                                          gateway::GatewayUpstream{fake.base_url(), test_client()}}};
    }
    state.bearer->value = std::move(token);
  }
};

// Flattens a result into one comparable string, "ok " plus the JSON dump or "error " plus the
// displayed error, so a table case can state its whole outcome as text.
std::string outcome(const std::expected<nlohmann::json, ApiCallError>& r) {
  return r ? "ok " + r->dump() : "error " + display(r.error());
}

TEST(ServiceCall, NothingIsSentWithoutASession) {
  struct Case {
    const char* name;
    bool configured;
    std::optional<std::string> token;
  };
  // Each case lacks an upstream, a token or both. Every one must give NotSignedIn and leave the
  // fake's log empty, even though a route is registered that would answer 200.
  const Case cases[] = {{"no upstream", false, "tok-1"}, {"no token", true, std::nullopt}, {"neither", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(c.configured, c.token);
    service.fake.route("*", "/v2/members/me/device-relay/ticket", test::reply(200, "{}"));
    auto r = run(local_mcp_api_call(service.state, "POST", "/v2/members/me/device-relay/ticket", nlohmann::json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiCallError(NotSignedIn{}));
    EXPECT_EQ(display(r.error()), "not signed in yet");
    EXPECT_TRUE(service.fake.requests().empty());
  }
}

TEST(ServiceCall, AnswersAndErrors) {
  const test::Headers json_type = {{"content-type", "application/json"}};
  struct Case {
    const char* name;
    test::Handler handler;
    std::string outcome;
  };
  // A 2xx JSON object with a data member yields that member whatever its type; any other 2xx
  // answer is kept whole, an empty 204 gives null and non-JSON text becomes a JSON string. Errors
  // take message and code from an error object or from the top level, and a code that is not a
  // string is dropped. When the error member exists but is not an object, or the body is not a
  // JSON object, the text falls back to "request failed with http N".
  const Case cases[] = {
      {"data member unwrapped", test::reply(200, R"({"data":{"connectionId":"c1"},"meta":1})", json_type),
       R"(ok {"connectionId":"c1"})"},
      {"answer without data kept", test::reply(201, R"({"connectionId":"c1"})", json_type), R"(ok {"connectionId":"c1"})"},
      {"data of another type", test::reply(200, R"({"data":null})", json_type), "ok null"},
      {"array answer kept", test::reply(200, R"([{"data":1}])", json_type), R"(ok [{"data":1}])"},
      {"no content", test::reply(204, ""), "ok null"},
      {"text answer", test::reply(200, "fine"), R"(ok "fine")"},
      {"error object with code", test::reply(404, R"({"error":{"code":"X","message":"gone"}})", json_type),
       "error gone (X, http 404)"},
      {"code and message at the top", test::reply(409, R"({"code":"FOO","message":"taken","extra":[]})"),
       "error taken (FOO, http 409)"},
      {"message without code", test::reply(403, R"({"error":{"message":"you are not a member"}})"),
       "error you are not a member (http 403)"},
      {"code of another type", test::reply(400, R"({"error":{"code":7,"message":"bad"}})"), "error bad (http 400)"},
      {"error member not an object", test::reply(500, R"({"error":"boom","message":"outer"})"),
       "error request failed with http 500 (http 500)"},
      {"body not JSON", test::reply(404, "<html>Not Found</html>"), "error request failed with http 404 (http 404)"},
      {"empty body", test::reply(502, ""), "error request failed with http 502 (http 502)"},
      {"JSON that is not an object", test::reply(400, R"(["x"])"), "error request failed with http 400 (http 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(true, "tok-1");
    service.fake.route("*", "/v2/members/me/integrations/device-connections", c.handler);
    auto r = run(local_mcp_api_call(service.state, "POST", "/v2/members/me/integrations/device-connections",
                                    nlohmann::json{{"slug", "custom-mcp"}}));
    EXPECT_EQ(outcome(r), c.outcome);
    const auto requests = service.fake.requests();
    // Whatever the reply, exactly one POST went out, carrying the bearer token and the body
    // serialized compactly.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].body, R"({"slug":"custom-mcp"})");
  }
}

TEST(ServiceCall, DeleteWithoutBodyAndTransportFailure) {
  Service service(true, "tok-1");
  // The connection id arrives already percent-encoded, and the route matches that encoded form. So
  // the path reaches the service exactly as given.
  service.fake.route("DELETE", "/v2/members/me/integrations/device-connections/c%2F1", test::reply(204, ""));
  auto deleted = run(local_mcp_api_call(service.state, "DELETE", "/v2/members/me/integrations/device-connections/c%2F1",
                                        std::nullopt));
  EXPECT_EQ(outcome(deleted), "ok null");
  const auto requests = service.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  // With no body, neither body bytes nor a content-type header are sent.
  EXPECT_FALSE(requests[0].header("content-type"));

  // Nobody listening: a failure with the gateway's text, never "not signed in".
  test::RefusedPort refused;
  // Built unconfigured and then given upstreams by hand, so both slots point at a loopback port
  // where nothing listens instead of at the fake.
  Service down(false, "tok-1");
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port);
  down.state.upstreams->value =
      gateway::GatewayUpstreams{{gateway::GatewayUpstream{base, test_client()}, gateway::GatewayUpstream{base, test_client()}}};
  auto r = run(local_mcp_api_call(down.state, "POST", "/v2/members/me/device-relay/ticket", nlohmann::json::object()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<CallFailed>(r.error()));
  EXPECT_TRUE(display(r.error()).starts_with("network error: ")) << display(r.error());
  // The displayed error must not contain the bearer token.
  EXPECT_EQ(display(r.error()).find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace corvanelle::gateway
