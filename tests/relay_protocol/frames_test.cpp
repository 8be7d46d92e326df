/*
 * Tests the relay frame codec: write_c2s_frame must give an exact JSON text for each
 * device-to-relay frame, and the keepalive ping is a fixed constant. The tests also check that
 * read_s2c_frame turns relay-to-device text into the expected S2C value, or refuses it. The reader
 * is lenient about member order, unknown members, the value of "v" and trailing white space. It is
 * strict about missing, duplicate and mistyped fields, and every refusal must name a position.
 */
#include "relay_protocol/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanelle::relay_protocol {
namespace {

// The expected texts are compared whole, so the writer's member order is part of the contract:
// "type" and "v" first, then each variant's fields in the order its aggregate initialiser lists
// them. An empty connection list is written as [] rather than left out.
TEST(RelayFrames, WriteC2SInMemberOrder) {
  // One row per frame kind: a name for the trace, the frame value, and the exact text it must
  // serialise to.
  struct Case {
    const char* name;
    C2S frame;
    std::string text;
  };
  // Repeated header names stay as separate pairs in their original order, and quotes and newlines
  // inside strings come out escaped as \" and \n.
  const Case cases[] = {
      {"hello without connections", c2s::Hello{1, "dev-1", {}, {"0.1.1"}},
       R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[],"app":{"version":"0.1.1"}})"},
      {"hello with connections",
       c2s::Hello{1, "dev-1", {{"c1", "dr1.o.d.t1"}, {"c2", "dr1.o.d.t2"}}, {"0.1.1"}},
       R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[{"connectionId":"c1","token":"dr1.o.d.t1"},)"
       R"({"connectionId":"c2","token":"dr1.o.d.t2"}],"app":{"version":"0.1.1"}})"},
      {"connections update", c2s::ConnectionsUpdate{1, {{"c1", "t"}}},
       R"({"type":"connections_update","v":1,"connections":[{"connectionId":"c1","token":"t"}]})"},
      {"response with repeated headers",
       c2s::HttpResponse{1, "r1", 200, {{"content-type", "text/event-stream"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}}},
       R"({"type":"http_response","v":1,"requestId":"r1","status":200,"headers":[["content-type","text/event-stream"],)"
       R"(["set-cookie","a=1"],["set-cookie","b=2"]]})"},
      {"body", c2s::HttpBody{1, "r1", "eyJhIjoxfQ=="}, R"({"type":"http_body","v":1,"requestId":"r1","data":"eyJhIjoxfQ=="})"},
      {"end", c2s::HttpEnd{1, "r1"}, R"({"type":"http_end","v":1,"requestId":"r1"})"},
      {"error with escapes", c2s::HttpError{1, "r\"1", HttpErrorCode::server_unreachable, "line\nbreak"},
       R"({"type":"http_error","v":1,"requestId":"r\"1","code":"server_unreachable","message":"line\nbreak"})"},
      {"cancelled", c2s::HttpError{1, "r2", HttpErrorCode::cancelled, "cancelled by relay"},
       R"({"type":"http_error","v":1,"requestId":"r2","code":"cancelled","message":"cancelled by relay"})"},
      {"pong", c2s::Pong{}, R"({"type":"pong","v":1})"},
  };
  // SCOPED_TRACE attaches the case name to any failure in this iteration, so a mismatch in the
  // table says which row broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_c2s_frame(c.frame), c.text);
  }
  // Every error code has its wire name.
  for (auto [code, text] : {std::pair{HttpErrorCode::upstream_error, "upstream_error"},
                            std::pair{HttpErrorCode::auth_expired, "auth_expired"}}) {
    // Only the "code" member is looked for here, so the request id and message of these extra
    // cases do not matter.
    EXPECT_NE(write_c2s_frame(c2s::HttpError{1, "r", code, "m"}).find(std::string("\"code\":\"") + text + "\""),
              std::string::npos);
  }
}

// The size check pins the text to exactly 21 characters, so no trailing newline or white space can
// creep into the constant.
TEST(RelayFrames, KeepalivePingIsFixedText) {
  EXPECT_EQ(keepalive_ping, "{\"type\":\"ping\",\"v\":1}");
  EXPECT_EQ(keepalive_ping.size(), 21u);
}

// Accepted texts show the reader's leniency. Members may come in any order, and unknown members
// are skipped. Any "v" is accepted ("v":7 still reads as pong), and white space after the object
// is allowed. A missing "headers" becomes an empty list. An absent or null "body" becomes nullopt,
// while "body":"" stays an empty string, distinct from no body.
TEST(RelayFrames, ReadS2C) {
  struct Case {
    const char* name;
    std::string text;
    // Compared with == against the parsed value, so every field of the variant must match, not
    // just its kind.
    S2C expected;
  };
  const Case cases[] = {
      {"pong with v first", R"({"v":1,"type":"pong"})", s2c::Pong{}},
      {"pong with another v and an unknown member", R"({"type":"pong","v":7,"extra":true})", s2c::Pong{}},
      {"ping followed by white space", "{\"type\":\"ping\"} \r\n\t", s2c::Ping{}},
      {"hello_ack without hosted", R"({"type":"hello_ack"})", s2c::HelloAck{}},
      {"hello_ack with hosted", R"({"hosted":["c1","c2"],"type":"hello_ack","v":1})", s2c::HelloAck{{"c1", "c2"}}},
      {"request without headers or body",
       R"({"type":"http_request","requestId":"r1","connectionId":"c1","method":"POST","path":"/mcp"})",
       s2c::HttpRequest{"r1", "c1", "POST", "/mcp", {}, std::nullopt}},
      {"request with a null body",
       R"({"type":"http_request","requestId":"r1","connectionId":"c1","method":"GET","path":"/mcp?x=1","body":null})",
       s2c::HttpRequest{"r1", "c1", "GET", "/mcp?x=1", {}, std::nullopt}},
      {"request in any member order with headers and body",
       R"({"body":"e30=","headers":[["accept","application/json"],["x-a","1"]],"path":"/mcp","method":"post",)"
       R"("connectionId":"c1","requestId":"r1","v":1,"type":"http_request"})",
       s2c::HttpRequest{"r1", "c1", "post", "/mcp", {{"accept", "application/json"}, {"x-a", "1"}}, "e30="}},
      {"request with an empty body",
       R"({"type":"http_request","requestId":"r","connectionId":"c","method":"POST","path":"/","body":""})",
       s2c::HttpRequest{"r", "c", "POST", "/", {}, ""}},
      {"cancel", R"({"type":"cancel","requestId":"r9"})", s2c::Cancel{"r9"}},
      {"connection revoked", R"({"type":"connection_revoked","connectionId":"c3","reason":"moved"})",
       s2c::ConnectionRevoked{"c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_s2c_frame(c.text);
    // ASSERT rather than EXPECT so that a failed read stops this case before *r is used, printing
    // the reader's message.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

// Refused texts and a fragment of each message. Header entries must be pairs of exactly two
// strings. A second JSON value counts as trailing characters. Nesting 200 arrays deep is refused
// by the reader's depth limit rather than parsed.
TEST(RelayFrames, UnreadableS2C) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the reader's text
  };
  const Case cases[] = {
      {"cancel without requestId", R"({"type":"cancel"})", "missing field `requestId`"},
      {"no type", R"({"requestId":"r"})", "missing field `type`"},
      {"unknown type", R"({"type":"hello"})", "unknown variant `hello`"},
      {"type not a string", R"({"type":1})", "invalid type"},
      {"trailing characters", R"({"type":"ping"}x)", "trailing characters"},
      {"second value", R"({"type":"ping"} {})", "trailing characters"},
      {"type twice", R"({"type":"ping","type":"pong"})", "duplicate field `type`"},
      {"field twice", R"({"type":"cancel","requestId":"a","requestId":"b"})", "duplicate field `requestId`"},
      {"header pair of one", R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET","path":"/",)"
                             R"("headers":[["a"]]})",
       "invalid length 1"},
      {"header pair of three",
       R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET","path":"/","headers":[["a","b","c"]]})",
       "invalid length 3"},
      {"header value not a string",
       R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET","path":"/","headers":[["a",1]]})",
       "invalid type"},
      {"request without path", R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET"})",
       "missing field `path`"},
      {"body not a string",
       R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET","path":"/","body":5})",
       "invalid type"},
      {"revoked without connection", R"({"type":"connection_revoked"})", "missing field `connectionId`"},
      {"hosted not a list", R"({"type":"hello_ack","hosted":"c1"})", "invalid type"},
      {"not an object", R"(["ping"])", "invalid type"},
      {"empty text", "", "EOF"},
      {"cut short", R"({"type":"ping")", "EOF"},
      {"too deep", R"({"type":"ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_s2c_frame(c.text);
    // Must fail before error() is read; ASSERT ends the case if the text was wrongly accepted.
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvanelle::relay_protocol
