/*
 * Checks the JSON reader and writer for stored server records, and the access-token lookup on auth
 * states. Each accepted input is read with read_records, written with write_records and compared
 * to the stored text. That text is then read again and must equal the first parse, so writing then
 * reading gives back the same records. Refused inputs must fail with a message containing a given
 * fragment, and current_access_token is checked for each auth kind.
 */
#include "local_mcp/records.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvanelle::local_mcp {
namespace {

// The 17 members of a record, in stored order, with every optional text absent.
const std::string bare_record =
    R"({"id":"lm_0123456789abcdef0123456789abcdef","name":"Files","url":"http://127.0.0.1:3000/mcp",)"
    R"("auth":{"kind":"none"},"transport":"streamable_http","headers":[],"relay_token":null,"connection_id":null,)"
    R"("org_id":null,"account_label":null,"external_account_id":null,"server_name":null,"server_version":null,)"
    R"("tools":[],"status":"ready","last_error":null,"added_at":"2026-03-14T09:26:53Z"})";

// Input members may come in any order, null or absent. In every case here, the written form puts
// members in stored order, writes [] for absent headers and tools and streamable_http for an
// absent transport, and writes each absent optional text as null.
TEST(ServerRecords, ReadThenWriteInStoredForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Members the reader does not know are dropped on write: future_member at the top, extra on a
  // tool and unknown inside auth. Members of token_response beyond the known ones, such as
  // id_token, are kept. A tool's null description is left out, so
  // {"name":"bare","description":null} is written as {"name":"bare"}, while OAuth metadata writes
  // each known member it lacks as null.
  const Case cases[] = {
      {"defaults for transport, headers and tools; nulls for absent texts",
       R"([{"status":"ready","added_at":"2026-03-14T09:26:53Z","auth":{"kind":"none"},"url":"http://127.0.0.1:3000/mcp",)"
       R"("name":"Files","id":"lm_0123456789abcdef0123456789abcdef","future_member":{"x":[1]}}])",
       "[" + bare_record + "]"},
      {"null and absence read alike",
       R"([{"id":"lm_0123456789abcdef0123456789abcdef","name":"Files","url":"http://127.0.0.1:3000/mcp",)"
       R"("auth":{"kind":"none"},"relay_token":null,"org_id":null,"status":"ready","added_at":"2026-03-14T09:26:53Z"}])",
       "[" + bare_record + "]"},
      {"registered server with headers and tools",
       R"([{"id":"lm_1","name":"N","url":"https://h/mcp","auth":{"token":"pasted","kind":"static"},"transport":"sse",)"
       R"("headers":[["X-Api-Key","k1"],["x-b","v"]],"relay_token":"dr1.o.d.t","connection_id":"c1","org_id":"o",)"
       R"("account_label":"N","external_account_id":"u@h","server_name":"srv","server_version":"1.0",)"
       R"("tools":[{"name":"echo","inputSchema":{"type":"object"},"description":"Echo","extra":1},)"
       R"({"name":"bare","description":null}],"status":"offline","last_error":"x","added_at":"t"}])",
       R"([{"id":"lm_1","name":"N","url":"https://h/mcp","auth":{"kind":"static","token":"pasted"},"transport":"sse",)"
       R"("headers":[["X-Api-Key","k1"],["x-b","v"]],"relay_token":"dr1.o.d.t","connection_id":"c1","org_id":"o",)"
       R"("account_label":"N","external_account_id":"u@h","server_name":"srv","server_version":"1.0",)"
       R"("tools":[{"name":"echo","description":"Echo","inputSchema":{"type":"object"}},{"name":"bare"}],)"
       R"("status":"offline","last_error":"x","added_at":"t"}])"},
      {"o_auth without anything yet",
       R"([{"id":"a","name":"n","url":"u","auth":{"kind":"o_auth"},"status":"needs_auth","added_at":"t"}])",
       R"([{"id":"a","name":"n","url":"u","auth":{"kind":"o_auth","www_authenticate":null,"metadata":null,)"
       R"("credentials":null},"transport":"streamable_http","headers":[],"relay_token":null,"connection_id":null,)"
       R"("org_id":null,"account_label":null,"external_account_id":null,"server_name":null,"server_version":null,)"
       R"("tools":[],"status":"needs_auth","last_error":null,"added_at":"t"}])"},
      {"o_auth signed in: further members of metadata and token kept",
       R"([{"id":"a","name":"n","url":"u","status":"ready","added_at":"t","auth":{"credentials":{"client_id":"cid",)"
       R"("token_response":{"access_token":"at","token_type":"DPoP","id_token":"i"},"token_received_at":5},)"
       R"("kind":"o_auth","www_authenticate":"Bearer realm=\"x\"","metadata":{"token_endpoint":"https://a/t",)"
       R"("authorization_endpoint":"https://a/a","grant_types_supported":["refresh_token"]},"unknown":true}}])",
       R"([{"id":"a","name":"n","url":"u","auth":{"kind":"o_auth","www_authenticate":"Bearer realm=\"x\"",)"
       R"("metadata":{"authorization_endpoint":"https://a/a","token_endpoint":"https://a/t","registration_endpoint":null,)"
       R"("issuer":null,"jwks_uri":null,"scopes_supported":null,"response_types_supported":null,)"
       R"("code_challenge_methods_supported":null,"grant_types_supported":["refresh_token"]},)"
       R"("credentials":{"client_id":"cid","token_response":{"access_token":"at","token_type":"DPoP","id_token":"i"},)"
       R"("granted_scopes":[],"token_received_at":5,"issuer":null}},"transport":"streamable_http","headers":[],)"
       R"("relay_token":null,"connection_id":null,"org_id":null,"account_label":null,"external_account_id":null,)"
       R"("server_name":null,"server_version":null,"tools":[],"status":"ready","last_error":null,"added_at":"t"}])"},
      {"white space around the array", " \n[]\t", "[]"},
  };
  // SCOPED_TRACE labels any failure inside this iteration with the case name, since all cases
  // share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = read_records(c.in);
    // ASSERT ends this case before *records is dereferenced when parsing failed, and prints the
    // reader's error text.
    ASSERT_TRUE(records) << records.error().to_string();
    EXPECT_EQ(write_records(*records), c.out);
    // The written form reads back to the same records.
    auto again = read_records(c.out);
    ASSERT_TRUE(again) << again.error().to_string();
    // Equality of the two parses shows nothing the writer keeps is lost on the second read,
    // including defaults and nulls.
    EXPECT_EQ(*again, *records);
  }
}

// Each malformed input must be refused as a whole. The check is a substring match on the error
// message, so the expected fragment only needs to appear somewhere in a possibly longer text.
TEST(ServerRecords, Refused) {
  // Builds a valid minimal record and appends one more member before its closing brace. Appending
  // "name", for example, gives a record with name twice.
  auto with = [](std::string_view member_json) {
    return R"([{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"ready","added_at":"t",)" +
           std::string(member_json) + "}]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A header is a two-element array, so a third element is reported as trailing content. A
  // top-level object instead of an array fails with "invalid type", and any non-space text after
  // the array is refused.
  const Case cases[] = {
      {"no status", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"added_at":"t"}])",
       "missing field `status`"},
      {"no added_at", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"ready"}])",
       "missing field `added_at`"},
      {"no auth", R"([{"id":"a","name":"n","url":"u","status":"ready","added_at":"t"}])", "missing field `auth`"},
      {"member twice", with(R"("name":"m")"), "duplicate field `name`"},
      {"unknown status", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"paused","added_at":"t"}])",
       "unknown variant `paused`"},
      {"unknown transport", with(R"("transport":"websocket")"), "unknown variant `websocket`"},
      {"unknown auth kind", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"basic"},"status":"ready","added_at":"t"}])",
       "unknown variant `basic`"},
      {"auth without kind", R"([{"id":"a","name":"n","url":"u","auth":{"token":"x"},"status":"ready","added_at":"t"}])",
       "missing field `kind`"},
      {"static without token", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"static"},"status":"ready","added_at":"t"}])",
       "missing field `token`"},
      {"kind twice", R"([{"id":"a","name":"n","url":"u","auth":{"kind":"none","kind":"static","token":"x"},"status":"ready","added_at":"t"}])",
       "duplicate field `kind`"},
      {"header pair of three", with(R"("headers":[["a","b","c"]])"), "trailing"},
      {"tool without name", with(R"("tools":[{"description":"d"}])"), "missing field `name`"},
      {"not an array", R"({"id":"a"})", "invalid type"},
      {"content after the array", "[] x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_records(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().to_string();
  }
}

// Only a static token, or an OAuth state whose credentials carry a token_response, yields a token.
// OAuth with no credentials, or with credentials but no token response, yields nullopt.
TEST(ServerRecords, CurrentAccessToken) {
  // Credentials with only the client id set and no token response, the case the lookup must treat
  // as no token.
  oauth::OAuthCredentials without_token{"cid", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt};
  oauth::OAuthCredentials with_token = without_token;
  // The access token "at-1" in this response is the value current_access_token must return.
  with_token.token_response = oauth::TokenResponse{"at-1", "bearer", 3600, "rt", std::nullopt, nlohmann::json::object()};
  struct Case {
    const char* name;
    AuthState auth;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"none", NoAuth{}, std::nullopt},
      {"static", StaticToken{"pasted"}, "pasted"},
      {"o_auth before sign-in", OAuthState{"Bearer", std::nullopt, std::nullopt}, std::nullopt},
      {"o_auth with credentials but no token", OAuthState{std::nullopt, std::nullopt, without_token}, std::nullopt},
      {"o_auth with a token", OAuthState{std::nullopt, std::nullopt, with_token}, "at-1"},
  };
  // AuthState holds any of NoAuth, StaticToken or OAuthState, so one table covers every kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(current_access_token(c.auth), c.token);
  }
}

}  // namespace
}  // namespace corvanelle::local_mcp
