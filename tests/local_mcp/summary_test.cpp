/*
 * Checks the JSON text written for a stored server record and how account labels are built.
 * summarize_server turns a record into a summary, and write_server_summary and serialize_summary
 * must then give the same string: fixed key order, optional keys dropped when unset, and no
 * credential, header value, relay token or external account id. account_label_for builds
 * "subject@host" from a token's middle part, a server name and a URL. It falls back to the trimmed
 * name, then "anonymous", and uses "local" when the URL yields no host.
 */
#include "local_mcp/summary.hpp"

#include <gtest/gtest.h>

#include "runtime/base64.hpp"

namespace corvanelle::local_mcp {
namespace {

// Only the auth varies, so each case differs from this base record only in the fields it sets
// afterwards.
ServerRecord record_with(AuthState auth) {
  ServerRecord r;
  r.id = "lm_0123456789abcdef0123456789abcdef";
  r.name = "Files";
  r.url = "http://127.0.0.1:3000/mcp";
  r.auth = std::move(auth);
  r.status = ServerStatus::ready;
  r.added_at = "2026-03-14T09:26:53Z";
  return r;
}

TEST(ServerSummaries, WrittenInOrderWithoutSecrets) {
  // Access token, refresh token and client secret are all filled so the search loop below can show
  // that none of them reaches the written text.
  oauth::OAuthCredentials creds{"client-1", oauth::TokenResponse{"oauth-access-token", "bearer", 60, "refresh-secret", {}, {}},
                                {}, 5, std::nullopt, "client-secret"};
  ServerRecord registered = record_with(OAuthState{"Bearer realm=x", std::nullopt, creds});
  registered.transport = ServerTransport::sse;
  // Two headers give headersCount 2 while neither value may appear in the output.
  registered.headers = {{"X-Api-Key", "header-secret"}, {"X-Other", "other-secret"}};
  registered.relay_token = "dr1.org.dev.relay-secret";
  registered.connection_id = "conn-1";
  registered.org_id = "org-1";
  registered.account_label = "Files";
  registered.external_account_id = "u-42@127.0.0.1:3000";
  registered.server_name = "everything";
  registered.server_version = "2.0";
  // The second tool has every optional member empty; the expected text shows it as
  // {"name":"bare"}, so empty optionals are dropped rather than written as null.
  registered.tools = {{"echo", "Echoes", nlohmann::json{{"type", "object"}}, std::nullopt}, {"bare", {}, {}, {}}};
  registered.status = ServerStatus::offline;
  registered.last_error = "Disconnected from Corvanelle on another device";

  struct Case {
    const char* name;
    ServerRecord record;
    std::string text;
  };
  // The expected texts pin the key order: identity and URL keys, authKind, transport,
  // headersCount, status, then any registration keys, tools, lastError and addedAt last. slug is
  // "custom-mcp" in every case although no record sets it.
  const Case cases[] = {
      {"never registered, no error: optional members left out", record_with(NoAuth{}),
       R"({"id":"lm_0123456789abcdef0123456789abcdef","name":"Files","slug":"custom-mcp","url":"http://127.0.0.1:3000/mcp",)"
       R"("authKind":"none","transport":"streamable_http","headersCount":0,"status":"ready","tools":[],)"
       R"("addedAt":"2026-03-14T09:26:53Z"})"},
      {"static token", record_with(StaticToken{"pasted-secret"}),
       R"({"id":"lm_0123456789abcdef0123456789abcdef","name":"Files","slug":"custom-mcp","url":"http://127.0.0.1:3000/mcp",)"
       R"("authKind":"static","transport":"streamable_http","headersCount":0,"status":"ready","tools":[],)"
       R"("addedAt":"2026-03-14T09:26:53Z"})"},
      {"registered with OAuth, headers and tools", registered,
       R"({"id":"lm_0123456789abcdef0123456789abcdef","name":"Files","slug":"custom-mcp","url":"http://127.0.0.1:3000/mcp",)"
       R"("authKind":"oauth","transport":"sse","headersCount":2,"status":"offline","connectionId":"conn-1","orgId":"org-1",)"
       R"("accountLabel":"Files","serverName":"everything","serverVersion":"2.0","tools":[{"name":"echo",)"
       R"("description":"Echoes","inputSchema":{"type":"object"}},{"name":"bare"}],)"
       R"("lastError":"Disconnected from Corvanelle on another device","addedAt":"2026-03-14T09:26:53Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = write_server_summary(summarize_server(c.record));
    EXPECT_EQ(text, c.text);
    // Both writers must agree byte for byte, so a change to one without the other fails here.
    EXPECT_EQ(serialize_summary(summarize_server(c.record)), c.text);
    // Every planted secret contains the word "secret", so one search covers them all; "u-42"
    // catches the external account id, which is stored but must not be shown.
    for (const char* secret : {"secret", "oauth-access-token", "u-42"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(write_server_summaries({}), "[]");
  const auto two = summarize_servers({record_with(NoAuth{}), registered});
  ASSERT_EQ(two.size(), 2u);
  // The list form is the single summaries joined by commas with no spaces, in input order.
  EXPECT_EQ(write_server_summaries(two),
            "[" + write_server_summary(two[0]) + "," + write_server_summary(two[1]) + "]");
}

// Only the middle part varies; it is base64url without padding, as tokens usually carry it.
std::string jwt_with(std::string_view claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + runtime::base64_encode(claims, runtime::Base64Alphabet::url_safe, false) + ".sig";
}

TEST(ServerSummaries, AccountLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> server_name;
    std::string url;
    std::string label;
  };
  const Case cases[] = {
      {"token subject and a port that is not the default", jwt_with(R"({"sub":"u-42"})"), "Files",
       "http://localhost:8123/mcp", "u-42@localhost:8123"},
      {"default port written out", jwt_with(R"({"sub":"u-42"})"), std::nullopt, "http://localhost:80/mcp",
       "u-42@localhost"},
      {"https default port", jwt_with(R"({"sub":"u-42"})"), std::nullopt, "https://Example.COM:443/x", "u-42@example.com"},
      {"numeric subject", jwt_with(R"({"sub":12345})"), std::nullopt, "http://h/", "12345@h"},
      {"negative numeric subject", jwt_with(R"({"sub":-7})"), std::nullopt, "http://h/", "-7@h"},
      {"empty subject falls back to the name", jwt_with(R"({"sub":""})"), "  Files  ", "http://h/", "Files@h"},
      {"subject of another type", jwt_with(R"({"sub":true})"), "Files", "http://h/", "Files@h"},
      {"claims not an object", jwt_with(R"(["sub"])"), "Files", "http://h/", "Files@h"},
      {"claims not JSON", jwt_with("sub"), "Files", "http://h/", "Files@h"},
      {"two parts", "a.eyJzdWIiOiJ4In0", "Files", "http://h/", "Files@h"},
      {"four parts", jwt_with(R"({"sub":"x"})") + ".more", "Files", "http://h/", "Files@h"},
      {"not a token at all", "plain-token", " Files ", "http://h/", "Files@h"},
      {"no token, no name", std::nullopt, std::nullopt, "http://h/", "anonymous@h"},
      {"name of white space only", std::nullopt, " \t\xC2\xA0", "http://h/", "anonymous@h"},
      {"URL that does not parse", std::nullopt, "Files", "not a url", "Files@local"},
      {"URL without host", std::nullopt, "Files", "mailto:x@example.com", "Files@local"},
      {"IPv6 host with port", std::nullopt, "Files", "http://[::1]:3000/mcp", "Files@[::1]:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_label_for(c.token, c.server_name, c.url), c.label);
  }
  // A middle part with "=" padding still names its subject.
  const std::string padded = "h." + runtime::base64_encode(R"({"sub":"p"})", runtime::Base64Alphabet::url_safe, true) + ".s";
  // Eleven bytes of claims leave two over a multiple of three, so padded encoding ends in one '=';
  // this guards that the case really tests padding.
  EXPECT_NE(padded.find('='), std::string::npos);
  EXPECT_EQ(account_label_for(padded, std::nullopt, "http://h/"), "p@h");
}

}  // namespace
}  // namespace corvanelle::local_mcp
