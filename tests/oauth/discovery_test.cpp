#include "oauth/discovery.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/fake_oauth.hpp"

namespace corvanelle::oauth {
namespace {

using test::FakeService;

url::Url parsed(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : url::Url{};
}

TEST(Discovery, CandidateDocuments) {
  struct Case {
    std::string server;
    std::optional<std::string> challenge;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8080/mcp/", std::nullopt,
       {"http://192.168.1.20:8080/.well-known/oauth-protected-resource/mcp",
        "http://192.168.1.20:8080/.well-known/oauth-protected-resource"}},
      {"http://192.168.1.20:8080/", std::nullopt, {"http://192.168.1.20:8080/.well-known/oauth-protected-resource"}},
      {"http://192.168.1.20:8080/", "http://192.168.1.20:8080/.well-known/oauth-protected-resource",
       {"http://192.168.1.20:8080/.well-known/oauth-protected-resource"}},
      {"http://h/a/b?q=1#f", "http://h/prm", {"http://h/prm", "http://h/.well-known/oauth-protected-resource/a/b",
                                              "http://h/.well-known/oauth-protected-resource"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::optional<url::Url> challenge;
    if (c.challenge) challenge = parsed(*c.challenge);
    EXPECT_EQ(resource_metadata_candidates(parsed(c.server), challenge), c.expected);
  }
  const std::string b = "http://192.168.1.20:9000";
  EXPECT_EQ(metadata_candidates(parsed(b + "/realms/x")),
            (std::vector<std::string>{b + "/.well-known/oauth-authorization-server/realms/x",
                                      b + "/realms/x/.well-known/oauth-authorization-server",
                                      b + "/.well-known/openid-configuration/realms/x",
                                      b + "/realms/x/.well-known/openid-configuration",
                                      b + "/.well-known/oauth-authorization-server",
                                      b + "/.well-known/openid-configuration"}));
  EXPECT_EQ(metadata_candidates(parsed(b + "/")).size(), 2u);
}

TEST(Discovery, UrlsAndIdentifiers) {
  const url::Url base = parsed("http://h:1/docs/prm?x=1");
  struct Resolve {
    std::string ref, expected;
  };
  for (const auto& c : {Resolve{"/auth", "http://h:1/auth"}, Resolve{"auth", "http://h:1/docs/auth"},
                        Resolve{"../auth", "http://h:1/auth"}, Resolve{"//other/x", "http://other/x"},
                        Resolve{"https://as/", "https://as/"}, Resolve{"?y=2", "http://h:1/docs/prm?y=2"}}) {
    SCOPED_TRACE(c.ref);
    auto r = resolve_url(base, c.ref);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->href(), c.expected);
  }
  struct Match {
    std::string server, resource;
    bool matches;
  };
  for (const auto& c : {Match{"http://h:1/mcp", "http://h:1/mcp", true}, Match{"http://h:1/mcp", "http://h:1/", true},
                        Match{"http://h:1/mcp/x", "http://h:1/mcp/", true}, Match{"http://h:1/mcp", "http://h:1/mc", false},
                        Match{"http://h:1/mcp", "http://h:2/mcp", false}, Match{"http://h:1/mcp", "https://h:1/mcp", false},
                        Match{"http://h:1/mcp", "not a url", false}}) {
    SCOPED_TRACE(c.server + " " + c.resource);
    EXPECT_EQ(resource_matches(parsed(c.server), c.resource), c.matches);
  }
  EXPECT_TRUE(issuer_matches("http://h:1", parsed("http://h:1/")));
  EXPECT_TRUE(issuer_matches("HTTP://H:1/", parsed("http://h:1/")));
  EXPECT_FALSE(issuer_matches("http://h:1/x", parsed("http://h:1/")));
  EXPECT_FALSE(issuer_matches(std::nullopt, parsed("http://h:1/")));
  const auto guess = fallback_metadata(parsed("http://h:1/mcp"));
  EXPECT_EQ(guess.authorization_endpoint, "http://h:1/authorize");
  EXPECT_EQ(guess.token_endpoint, "http://h:1/token");
  EXPECT_EQ(guess.registration_endpoint, "http://h:1/register");
}

struct Site {
  FakeService fake;
  Fetcher fetcher;
  explicit Site(const std::string& path = "/mcp") {
    fetcher.server_url = parsed(fake.url(path));
    fetcher.client = *guarded_client(net::ClientConfig{}, fetcher.server_url, fetcher.refused);
  }
  void json(const std::string& path, nlohmann::json doc) {
    fake.route("GET", path, test::reply(200, doc.dump(), {{"content-type", "application/json"}}));
  }
  nlohmann::json metadata(const std::string& issuer) {
    return {{"issuer", issuer}, {"authorization_endpoint", fake.url("/a")}, {"token_endpoint", fake.url("/t")}};
  }
};

TEST(Discovery, GeneralDiscoveryFollowsTheFirstAdvertisedServer) {
  struct Case {
    std::string name;
    std::function<void(Site&)> arrange;
    bool guessed;
    std::optional<std::string> resource;
    std::string token_endpoint_path;
  };
  const Case cases[] = {
      {"resource document then its server", [](Site& s) {
         s.json("/.well-known/oauth-protected-resource/mcp",
                {{"resource", s.fake.url("/mcp")}, {"authorization_servers", {s.fake.url("/as")}}, {"scopes_supported", {"x"}}});
         auto md = s.metadata(s.fake.url("/as"));
         md["token_endpoint"] = s.fake.url("/as/t");
         s.json("/.well-known/oauth-authorization-server/as", md);
       }, false, "http://127.0.0.1/mcp", "/as/t"},
      {"a refused server is passed over for the next", [](Site& s) {
         s.json("/.well-known/oauth-protected-resource/mcp",
                {{"authorization_servers", {"http://169.254.169.254/", s.fake.url("/")}}});
         s.json("/.well-known/oauth-authorization-server", s.metadata(s.fake.url("/")));
       }, false, std::nullopt, "/t"},
      {"a document of another resource is ignored", [](Site& s) {
         s.json("/.well-known/oauth-protected-resource/mcp",
                {{"resource", s.fake.url("/other")}, {"authorization_servers", {s.fake.url("/as")}}});
         s.json("/.well-known/openid-configuration", s.metadata(s.fake.url("/")));
       }, false, std::nullopt, "/t"},
      {"a redirect is not followed", [](Site& s) {
         s.fake.route("GET", "/.well-known/oauth-authorization-server", test::redirect_to(302, s.fake.url("/elsewhere")));
         s.json("/elsewhere", s.metadata(s.fake.url("/")));
       }, true, std::nullopt, "/token"},
      {"nothing published", [](Site&) {}, true, std::nullopt, "/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    c.arrange(s);
    auto d = runtime::block_on(discover_metadata(s.fetcher, std::nullopt));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->guessed, c.guessed);
    if (c.resource) {
      EXPECT_EQ(d->resource, s.fake.url("/mcp"));
      EXPECT_EQ(d->resource_scopes, std::vector<std::string>{"x"});
    } else {
      EXPECT_FALSE(d->resource);
    }
    EXPECT_EQ(d->metadata.token_endpoint, s.fake.url(c.token_endpoint_path));
    for (const auto& r : s.fake.requests()) EXPECT_NE(r.path, "/elsewhere");
  }
}

TEST(Discovery, LocalNetworkDiscoveryTriesEveryAdmittedServer) {
  Site s;
  // The first advertised server publishes nothing, the second is refused, the third (a relative text) publishes at
  // its fourth candidate.
  s.json("/.well-known/oauth-protected-resource/mcp",
         {{"authorization_server", " " + s.fake.url("/none") + " "},
          {"authorization_servers", {"http://169.254.169.254/", "/realms/x"}}});
  auto md = s.metadata(s.fake.url("/realms/x"));
  md["token_endpoint"] = "";
  s.json("/realms/x/.well-known/oauth-authorization-server", md);  // unusable: skipped
  s.json("/realms/x/.well-known/openid-configuration", s.metadata(s.fake.url("/realms/x")));
  auto general = runtime::block_on(discover_metadata(s.fetcher, std::nullopt));
  ASSERT_TRUE(general);
  EXPECT_TRUE(general->guessed);
  auto found = runtime::block_on(discover_on_local_network(s.fetcher, std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->issuer, s.fake.url("/realms/x"));
  std::vector<std::string> paths;
  for (const auto& r : s.fake.requests()) paths.push_back(r.path);
  // The root document shared by both servers, then the second one's four path forms, the last one found.
  EXPECT_EQ(std::vector<std::string>(paths.end() - 5, paths.end()),
            (std::vector<std::string>{"/.well-known/openid-configuration", "/.well-known/oauth-authorization-server/realms/x",
                                      "/realms/x/.well-known/oauth-authorization-server",
                                      "/.well-known/openid-configuration/realms/x", "/realms/x/.well-known/openid-configuration"}));

  // A document advertising more servers than the cap: only the first ones are looked at.
  Site many;
  nlohmann::json servers = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) servers.push_back(many.fake.url("/s" + std::to_string(i)));
  many.json("/.well-known/oauth-protected-resource/mcp", {{"authorization_servers", servers}});
  EXPECT_FALSE(runtime::block_on(discover_on_local_network(many.fetcher, std::nullopt)));
  std::size_t metadata_fetches = 0;
  for (const auto& r : many.fake.requests())
    if (r.path.find("/s") != std::string::npos && r.path.find("protected-resource") == std::string::npos) ++metadata_fetches;
  EXPECT_EQ(metadata_fetches, max_authorization_servers * 4);  // four path forms each; the root ones are shared
}

}  // namespace
}  // namespace corvanelle::oauth
