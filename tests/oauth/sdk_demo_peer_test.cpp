// The sign-in against a real peer: the MCP TypeScript SDK's streamable HTTP example server started with
// --oauth (its demo authorization server registers clients dynamically and answers the authorization
// request at once with a redirect, so the test plays the browser). Both listen on 127.0.0.1 only.
#include <gtest/gtest.h>

#include "oauth/pkce.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "support/mcp_sdk_demo.hpp"

namespace corvanelle::oauth {
namespace {

using namespace std::chrono_literals;

// The Accept header lists both JSON and an event stream for the streamable HTTP transport. The
// Authorization header is added only when a token is given, so the first call goes out
// unauthenticated and draws the 401 challenge.
net::Request mcp_initialize(const std::string& url, std::optional<std::string> token) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Accept", "application/json, text/event-stream"}};
  if (token) r.headers.push_back({"Authorization", "Bearer " + *token, true});
  r.body = net::JsonBody{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                         R"("capabilities":{},"clientInfo":{"name":"corvanelle-test","version":"1"}}})"};
  r.timeout = 10s;
  return r;
}

TEST(SdkDemoServer, SignInThenInitialize) {
  ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
  test::DemoServers demo;
  ASSERT_TRUE(demo.ready(60s)) << "the demo servers did not start\n" << demo.process.log();
  const std::string server_url = demo.mcp_url();
  auto client = *net::build_client(net::ClientConfig{});

  // The server must refuse the unauthenticated initialize with 401, and its WWW-Authenticate
  // header becomes the sign-in's challenge.
  auto challenge = runtime::block_on(net::send(client, mcp_initialize(server_url, std::nullopt)));
  ASSERT_TRUE(challenge) << net::display(challenge.error());
  ASSERT_EQ(challenge->status, 401);
  auto www = net::find_header(challenge->headers, "www-authenticate");
  ASSERT_TRUE(www);

  SignInRequest request;
  request.client = client;
  request.server_url = server_url;
  request.www_authenticate = std::string(*www);
  request.open_browser = test::test_browser();
  // The 30 s browser_wait bounds the wait for the callback inside the 60 s limit on the whole
  // attempt.
  request.timings.browser_wait = 30s;
  request.timings.overall = 60s;
  auto result = runtime::block_on(oauth_sign_in(std::move(request)));
  ASSERT_TRUE(result) << result.error();

  const auto& c = result->credentials;
  ASSERT_TRUE(c.token_response);
  EXPECT_FALSE(c.client_id.empty());
  EXPECT_EQ(c.granted_scopes, std::vector<std::string>{"mcp:tools"});
  // Issuer and token endpoint are compared as exact strings, so the localhost host name and the
  // issuer's trailing slash must match what the demo publishes.
  EXPECT_EQ(c.issuer, "http://localhost:" + std::to_string(demo.auth_port) + "/");
  EXPECT_EQ(result->metadata.token_endpoint, "http://localhost:" + std::to_string(demo.auth_port) + "/token");

  // The same initialize, now with the obtained access token, must succeed and include serverInfo,
  // which shows the demo server accepts the token.
  auto init = runtime::block_on(net::send(client, mcp_initialize(server_url, c.token_response->access_token)));
  ASSERT_TRUE(init) << net::display(init.error());
  EXPECT_EQ(init->status, 200) << init->body;
  EXPECT_NE(init->body.find("serverInfo"), std::string::npos) << init->body;
}

}  // namespace
}  // namespace corvanelle::oauth
