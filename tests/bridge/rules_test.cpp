// The checks and rules of the bridge that need no network: what a relayed request turns into before anything
// is sent, which headers go each way, when a token is refreshed, and the legacy session's request reader.
#include <gtest/gtest.h>

#include "bridge/credentials.hpp"
#include "bridge/request.hpp"
#include "bridge/sessions.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::bridge {
namespace {

using nlohmann::json;

// Builds the server record the forwarding checks read: a fixed id, the given URL and its custom
// headers. Every other field keeps its default value.
local_mcp::ServerRecord server_at(std::string url, http_syntax::HeaderPairs custom = {}) {
  local_mcp::ServerRecord r;
  r.id = "lm_1";
  r.url = std::move(url);
  r.headers = std::move(custom);
  return r;
}

// Builds a relayed request with the fixed ids "r1" and "c1". The body, when given, is Base64 text,
// as the case turning "e30=" into "{}" shows. It stays absent by default, which is not the same as
// an empty string.
relay_protocol::s2c::HttpRequest relayed(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                                http_syntax::HeaderPairs headers = {}) {
  return relay_protocol::s2c::HttpRequest{"r1", "c1", std::move(method), std::move(path), std::move(headers), std::move(body)};
}

TEST(PrepareForward, TargetMethodAndBody) {
  struct Case {
    const char* name;
    std::string server_url;
    relay_protocol::s2c::HttpRequest request;
    std::string target;  // or the error
    std::string method = "POST";
    std::optional<std::string> body = std::nullopt;
    bool ok = true;
  };
  // Only GET, POST and DELETE pass, in any letter case. Bodies must be padded standard Base64, so
  // a length of 3 fails, and so does the URL alphabet's "-", reported with its offset. A query
  // with a space, "#", a broken percent escape or CR LF is rejected rather than encoded.
  const Case cases[] = {
      {"relayed /mcp reaches the server's own path with the query", "http://127.0.0.1:9/api/mcp", relayed("POST", "/mcp?x=1"),
       "http://127.0.0.1:9/api/mcp?x=1"},
      {"the server path in another form", "http://127.0.0.1:9/api/mcp", relayed("POST", "/api//mcp/"), "http://127.0.0.1:9/api/mcp"},
      {"a bare question mark sends no query; the stored query and fragment are not sent",
       "http://127.0.0.1:9/mcp?stored=1#frag", relayed("POST", "/mcp?"), "http://127.0.0.1:9/mcp"},
      {"percent escapes and sub-delimiters are query text", "https://h.test/mcp", relayed("POST", "/mcp?a=%2F&b=c:d@e/f?g"),
       "https://h.test/mcp?a=%2F&b=c:d@e/f?g"},
      {"lower-case method, empty body", "http://127.0.0.1:9/mcp", relayed("post", "/mcp", ""), "http://127.0.0.1:9/mcp", "POST",
       ""},
      {"GET and DELETE", "http://127.0.0.1:9/mcp", relayed("delete", "/mcp"), "http://127.0.0.1:9/mcp", "DELETE"},
      {"a body", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp", "e30="), "http://127.0.0.1:9/mcp", "POST", "{}"},
      {"other path", "http://127.0.0.1:9/api/mcp", relayed("POST", "/other?x=1"),
       "path `/other` is not the MCP endpoint (expected /api/mcp)", "", {}, false},
      {"unparsable server url", "not a url", relayed("POST", "/mcp"), "bad server url: relative URL without a base", "", {}, false},
      {"server url without http(s) origin", "ftp://h.test/mcp", relayed("POST", "/mcp"), "server url has no http(s) origin", "", {},
       false},
      {"PUT", "http://127.0.0.1:9/mcp", relayed("PUT", "/mcp"),
       "method PUT is not allowed on a local MCP server (GET, POST, DELETE only)", "", {}, false},
      {"Base64 without its padding", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp", "e30"),
       "bad request body encoding: invalid length 3", "", {}, false},
      {"Base64 of the URL alphabet", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp", "-_-_"),
       "bad request body encoding: invalid byte 0x2d at offset 0", "", {}, false},
      // The query is never pasted into the URL unchecked.
      {"query with a space", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp?a=b c"), "the relayed query is not valid query text", "",
       {}, false},
      {"query with a fragment", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp?a=b#c"), "the relayed query is not valid query text",
       "", {}, false},
      {"query with a broken escape", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp?a=%2"), "the relayed query is not valid query text",
       "", {}, false},
      {"query with CR LF", "http://127.0.0.1:9/mcp", relayed("POST", "/mcp?a=1\r\nHost: evil"),
       "the relayed query is not valid query text", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = prepare_forward(c.request, server_at(c.server_url));
    // ASSERT leaves the whole test on a mismatch, because the checks below would otherwise read
    // the wrong side of the expected value. The streamed text shows whichever side is present.
    ASSERT_EQ(forward.has_value(), c.ok) << (forward ? forward->target_url : forward.error());
    if (!forward) {
      EXPECT_EQ(forward.error(), c.target);
      continue;
    }
    EXPECT_EQ(forward->target_url, c.target);
    EXPECT_EQ(forward->method, c.method);
    // Compared as optionals: a request without a body stays nullopt, while an empty relayed body
    // decodes to an empty string.
    EXPECT_EQ(forward->body, c.body);
  }
}

// Relayed headers and the server's custom headers are both validated before anything is sent. A
// case with an empty error expects forwarding to succeed.
TEST(PrepareForward, OnlyValidHeadersAreForwarded) {
  struct Case {
    const char* name;
    http_syntax::HeaderPairs relayed;
    http_syntax::HeaderPairs custom;
    std::string error;  // empty: forwarded
  };
  // Reserved names such as Host are removed before validation, so their values are never checked.
  // A relayed header name must be a non-empty HTTP token, and a bad custom header is reported
  // without its name.
  const Case cases[] = {
      {"valid", {{"Accept", "application/json"}, {"mcp-session-id", "s"}}, {{"X-Api-Key", "k"}}, ""},
      {"a reserved header is dropped, never checked", {{"Host", "a\r\nb"}}, {}, ""},
      {"CR LF in a value", {{"X-Note", "a\r\nX-Evil: 1"}}, {},
       "the relayed header `X-Note` has a value that is not valid in HTTP"},
      {"NUL in a value", {{"X-Note", std::string("a\0b", 3)}}, {}, "the relayed header `X-Note` has a value that is not valid in HTTP"},
      {"a name that is no token", {{"X Note", "v"}}, {}, "a relayed header name is not a valid HTTP token"},
      {"an empty name", {{"", "v"}}, {}, "a relayed header name is not a valid HTTP token"},
      {"a custom header with LF", {}, {{"X-Api-Key", "k\n"}}, "a custom header of the server is not valid in HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = prepare_forward(relayed("POST", "/mcp", std::nullopt, c.relayed), server_at("http://127.0.0.1:9/mcp", c.custom));
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the check fails, and at that point the result
      // holds an error.
      EXPECT_TRUE(forward.has_value()) << forward.error();
    } else {
      ASSERT_FALSE(forward.has_value());
      EXPECT_EQ(forward.error(), c.error);
      EXPECT_EQ(forward.error().find("evil"), std::string::npos);
    }
  }
}

// Relayed headers that survive come first in their own order, then the custom ones. A custom name
// replaces relayed ones regardless of case, so both relayed api-key headers give way to
// "x-API-key". Authorization is dropped from both lists, and Content-Length, X-Forwarded-For and
// Cf-Ray from the relayed list. Both relayed Accept headers are kept, in order.
TEST(ForwardHeaders, RelayedThenCustom) {
  const http_syntax::HeaderPairs relayed = {{"Accept", "application/json"}, {"X-Api-Key", "from-relay"}, {"Authorization", "Bearer relayed"},
                               {"Content-Length", "3"},        {"X-Forwarded-For", "1.2.3.4"}, {"x-api-key", "again"},
                               {"Mcp-Session-Id", "s1"},       {"Cf-Ray", "r"},               {"Accept", "text/event-stream"}};
  const http_syntax::HeaderPairs custom = {{"x-API-key", "custom"}, {"Authorization", "Bearer custom"}, {"X-Team", "a"}, {"X-Team", "b"}};
  const http_syntax::HeaderPairs expected = {{"Accept", "application/json"}, {"Mcp-Session-Id", "s1"}, {"Accept", "text/event-stream"},
                                {"x-API-key", "custom"},      {"X-Team", "b"}};
  // A later custom header of the same name replaces an earlier one too.
  EXPECT_EQ(build_forward_headers(relayed, custom), expected);
  EXPECT_EQ(build_forward_headers({}, {}), http_syntax::HeaderPairs{});
}

// The answer keeps content-type, both set-cookie lines in order, a value with a tab, and the
// session id. Framing and connection headers are removed, and so is the value holding bytes
// outside ASCII.
TEST(ForwardHeaders, AnswerHeaders) {
  const net::ResponseHeaders answer = {{"content-type", "text/event-stream"}, {"content-length", "12"},
                                       {"transfer-encoding", "chunked"},     {"connection", "keep-alive"},
                                       {"keep-alive", "timeout=5"},          {"upgrade", "h2c"},
                                       {"trailer", "x"},                     {"set-cookie", "a=1"},
                                       {"set-cookie", "b=2"},                {"x-bin", "caf\xc3\xa9"},
                                       {"x-tab", "a\tb"},                    {"mcp-session-id", "abc"}};
  const http_syntax::HeaderPairs expected = {{"content-type", "text/event-stream"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                                {"x-tab", "a\tb"},                    {"mcp-session-id", "abc"}};
  EXPECT_EQ(forwardable_response_headers(answer), expected);
  // The name check ignores letter case, and "te" is not in its set.
  EXPECT_TRUE(is_hop_by_hop("Transfer-Encoding"));
  EXPECT_FALSE(is_hop_by_hop("te"));
}

// Failures to connect and time-outs count as the server being unreachable. TLS, body and
// invalid-request failures count as upstream errors.
TEST(ForwardErrors, Classified) {
  EXPECT_EQ(classify_forward_error(net::Connect{"refused"}), relay_protocol::HttpErrorCode::server_unreachable);
  EXPECT_EQ(classify_forward_error(net::Timeout{net::TimeoutKind::read, "t"}), relay_protocol::HttpErrorCode::server_unreachable);
  EXPECT_EQ(classify_forward_error(net::Tls{"t"}), relay_protocol::HttpErrorCode::upstream_error);
  EXPECT_EQ(classify_forward_error(net::Body{"b"}), relay_protocol::HttpErrorCode::upstream_error);
  EXPECT_EQ(classify_forward_error(net::InvalidRequest{"i"}), relay_protocol::HttpErrorCode::upstream_error);
}

// A refresh is due when fewer than 30 s of the token's lifetime remain. Received at now - 3570
// with 3600 s, the token has 30 s left, so it is not due; received at now - 3571, it has 29 s left
// and is due. A receipt time in the future counts as zero elapsed, and a lifetime under 30 s is
// due at once. A missing lifetime or a missing receipt time never makes a refresh due.
TEST(Credentials, RefreshDueBelowThirtySecondsLeft) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> received_at;
    std::optional<std::uint64_t> expires_in;
    bool due;
  };
  const Case cases[] = {
      {"30 s left", now - 3570, 3600, false},
      {"29 s left", now - 3571, 3600, true},
      {"long expired", now - 100'000, 3600, true},
      {"received in the future counts as none elapsed", now + 500, 3600, false},
      {"a lifetime under 30 s from the start", now, 20, true},
      {"no lifetime", now - 100'000, std::nullopt, false},
      {"no time received", std::nullopt, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oauth::OAuthCredentials credentials;
    credentials.client_id = "c";
    credentials.token_received_at = c.received_at;
    credentials.token_response = oauth::TokenResponse{"a", "bearer", c.expires_in, std::nullopt, std::nullopt, json::object()};
    EXPECT_EQ(refresh_due(credentials, now), c.due);
  }
}

// A stamp exists only for OAuth auth whose credentials hold a token answer. It pairs the receipt
// time with the access token, here 42 and "acc". No auth and a static token both give none.
TEST(Credentials, Stamps) {
  local_mcp::ServerRecord r;
  EXPECT_EQ(oauth_credential_stamp(r), std::nullopt);
  r.auth = local_mcp::StaticToken{"t"};
  EXPECT_EQ(oauth_credential_stamp(r), std::nullopt);
  EXPECT_EQ(bearer_of(StaticCredential{"t"}), "t");
  EXPECT_EQ(bearer_of(NoCredential{}), std::nullopt);
  local_mcp::OAuthState o;
  o.credentials = oauth::OAuthCredentials{};
  r.auth = o;
  EXPECT_EQ(oauth_credential_stamp(r), std::nullopt) << "credentials without a token answer";
  o.credentials->token_response = oauth::TokenResponse{"acc", "bearer", 60, std::nullopt, std::nullopt, json::object()};
  o.credentials->token_received_at = 42;
  // Assigning the local to the variant stores a copy, so after the change the record must be
  // assigned again before it sees the token.
  r.auth = o;
  EXPECT_EQ(oauth_credential_stamp(r), (CredentialStamp{42, "acc"}));
}

// ---- the legacy session's request reader and replies ---------------------------------------------------------

TEST(LegacyBridge, RepliesAreWrittenWithSortedMembers) {
  // nlohmann::json keeps object members sorted by key, so a reply is written as id, jsonrpc, then
  // result, and an error reply as error, id, jsonrpc.
  EXPECT_EQ(jsonrpc_result(7, json{{"b", 1}, {"a", 2}}).dump(), R"({"id":7,"jsonrpc":"2.0","result":{"a":2,"b":1}})");
  EXPECT_EQ(jsonrpc_error("x", -32601, "m").dump(), R"({"error":{"code":-32601,"message":"m"},"id":"x","jsonrpc":"2.0"})");
  // The session-missing error uses code -32001 and a null id.
  EXPECT_EQ(session_not_found().dump(), R"({"error":{"code":-32001,"message":"Session not found; re-initialize"},"id":null,"jsonrpc":"2.0"})");
  // bridge_http_reply sets the JSON content type and echoes the session id as a header. With no
  // session id, an empty reply has no headers and an empty body.
  const auto reply = bridge_http_reply(404, std::string("sid"), session_not_found());
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.headers, (http_syntax::HeaderPairs{{"content-type", "application/json"}, {"mcp-session-id", "sid"}}));
  EXPECT_EQ(empty_session_reply(202, std::nullopt), (BridgeReply{202, {}, ""}));
  // The session header name matches in any letter case, and the first match wins over later ones.
  EXPECT_EQ(session_id_header({{"Accept", "x"}, {"MCP-Session-Id", "first"}, {"mcp-session-id", "second"}}), "first");
  EXPECT_EQ(session_id_header({}), std::nullopt);
}

// Absent and empty bodies both fail with -32600. Text that is not JSON fails with -32700 and the
// parser's position, without echoing the body. A single object gives one message, an array is
// marked as a batch, and an empty array is accepted with no messages. A status of 0 means the body
// is expected to be read.
TEST(LegacyBridge, ReadsPostBodies) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;              // 0: read
    std::string error;       // of the 400
    std::size_t messages = 0;
    bool batch = false;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 400, R"({"code":-32600,"message":"empty body"})"},
      {"empty", "", 400, R"({"code":-32600,"message":"empty body"})"},
      {"not JSON", "{\"secret-token\":", 400, R"({"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 16"})"},
      {"one message", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, "", 1, false},
      {"a batch of one", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 0, "", 1, true},
      {"an empty batch", "[]", 0, "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto post = read_bridge_post(c.body);
    if (c.status == 0) {
      ASSERT_TRUE(post.has_value());
      EXPECT_EQ(post->messages.size(), c.messages);
      EXPECT_EQ(post->batch, c.batch);
      continue;
    }
    ASSERT_FALSE(post.has_value());
    EXPECT_EQ(post.error().status, c.status);
    EXPECT_EQ(json::parse(post.error().body)["error"].dump(), c.error);
    EXPECT_EQ(post.error().body.find("secret-token"), std::string::npos);
  }
}

// A request needs a method and a non-null id. A null or missing id marks a notification, a
// "result" without a method is a response, and an array is no message. An initialize without an id
// does not count for a batch.
TEST(LegacyBridge, RequestsAndTheirParams) {
  EXPECT_EQ(read_method_and_id(json{{"method", "tools/list"}, {"id", 1}}), (std::pair<std::string, json>{"tools/list", 1}));
  EXPECT_EQ(read_method_and_id(json{{"method", "tools/list"}, {"id", nullptr}}), std::nullopt) << "a null id is a notification";
  EXPECT_EQ(read_method_and_id(json{{"method", "notifications/initialized"}}), std::nullopt);
  EXPECT_EQ(read_method_and_id(json{{"id", 1}, {"result", json::object()}}), std::nullopt);
  EXPECT_EQ(read_method_and_id(json::array()), std::nullopt);
  EXPECT_TRUE(batch_has_initialize({json{{"method", "ping"}, {"id", 1}}, json{{"method", "initialize"}, {"id", "i"}}}));
  EXPECT_FALSE(batch_has_initialize({json{{"method", "initialize"}}}));

  struct Case {
    const char* method;
    json message;
    std::string error;  // empty: accepted
  };
  // Params are checked per method. tools/call needs a string name and an optional map of
  // arguments. prompts/get arguments must map to strings. resources/read needs a uri and treats
  // null params as missing. A list cursor must be a string, and _meta must be a map. The error
  // texts name the field but never the value, as the "secret" case shows.
  const Case cases[] = {
      {"tools/call", {{"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}}, ""},
      {"tools/call", json::object(), "missing field `name`"},
      {"tools/call", {{"params", {{"name", 5}}}}, "invalid type: integer `5`, expected a string for `name`"},
      {"tools/call", {{"params", {{"name", "echo"}, {"arguments", "secret"}}}}, "invalid type: string, expected a map for `arguments`"},
      {"tools/call", {{"params", json::array({1})}}, "invalid type: sequence, expected a map"},
      {"prompts/get", {{"params", {{"name", "p"}, {"arguments", {{"a", 1}}}}}},
       "invalid type: integer `1`, expected a string for an entry of `arguments`"},
      {"resources/read", {{"params", {{"uri", "file:///x"}}}}, ""},
      {"resources/read", {{"params", nullptr}}, "missing field `uri`"},
      {"tools/list", {{"params", {{"cursor", "c"}}}}, ""},
      {"tools/list", {{"params", {{"cursor", 1}}}}, "invalid type: integer `1`, expected a string for `cursor`"},
      {"resources/templates/list", json::object(), ""},
      {"ping", {{"params", {{"_meta", {{"progressToken", 1}}}}}}, ""},
      {"ping", {{"params", {{"_meta", "x"}}}}, "invalid type: string, expected a map for `_meta`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.message.dump());
    auto params = check_params(c.method, c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(params.has_value()) << params.error();
      // Accepted params come back as an object even when the message had none, as for
      // resources/templates/list.
      EXPECT_TRUE(params->is_object());
    } else {
      ASSERT_FALSE(params.has_value());
      EXPECT_EQ(params.error(), c.error);
    }
  }
}

// The server's answer is passed through with protocolVersion replaced by "2025-06-18". When
// members are missing, capabilities becomes an empty object and serverInfo gets an empty name and
// version.
TEST(LegacyBridge, InitializeAnswer) {
  const json server = {{"protocolVersion", "2024-11-05"},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "legacy"}, {"version", "1"}}},
                       {"instructions", "use it"}};
  json expected = server;
  expected["protocolVersion"] = "2025-06-18";
  EXPECT_EQ(bridged_initialize_result(server), expected);
  EXPECT_EQ(bridged_initialize_result(json::object()),
            (json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", ""}, {"version", ""}}}}));
}

}  // namespace
}  // namespace corvanelle::bridge
