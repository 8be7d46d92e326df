/*
 * Checks the gateway calls behind the file commands against a fake HTTP service: gate_decision,
 * chat_upload_attachment and the download family. Each test builds a Service, routes a method and
 * path to a canned reply, and runs the coroutine to completion. It then inspects both the result
 * and the requests the fake recorded: target, headers and body. Common rules run through all of
 * them. Arguments are validated before any request, and a signed-out or unconfigured state answers
 * not_initialized without sending. Identifiers are encoded as single path segments, and non-2xx
 * replies become http errors with status and a capped body.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"

#include "files/files.hpp"
#include "files/service_fixture.hpp"
#include "gateway/client.hpp"

namespace corvanelle::files {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::Exchange;
using testing::kind_of;
using testing::run;
using testing::Service;

// Encodes every byte that is not an ASCII letter or digit as %XX with uppercase hex, more than
// strictly needed; for example { (0x7B) becomes %7B and a space becomes %20.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // High nibble, then low nibble: byte 0xC3 gives hex[12]='C' and hex[3]='3', so %C3.
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string message_of(const gateway::GatewayError& e) {
  return gateway::to_json(e).value("message", std::string());
}

// ---- gate decisions -------------------------------------------------------------------------------------------

TEST(GateDecision, OnlyTheTwoExactWordsPass) {
  Service svc;
  svc.fake.route("POST", "/v2/gates/g1/accept", test::reply(200, R"({"ok":true})"));
  svc.fake.route("POST", "/v2/gates/g1/reject", test::reply(200, R"({"ok":false})"));
  // Case variants, surrounding spaces, other words and the empty string are all rejected, and the
  // message quotes the word exactly as given.
  for (std::string word : {"Accept", "ACCEPT", " accept", "reject ", "approve", ""}) {
    SCOPED_TRACE(word);
    auto r = run(gate_decision(svc.state, "g1", word));
    ASSERT_FALSE(r);
    EXPECT_EQ(gateway::to_json(r.error()),
              json({{"kind", "invalid_argument"},
                    {"message", "decision must be 'accept' or 'reject', got '" + word + "'"}}));
  }
  // No request was sent for any rejected word.
  EXPECT_TRUE(svc.fake.requests().empty());
  EXPECT_EQ(run(gate_decision(svc.state, "g1", "accept")).value(), json({{"ok", true}}));
  EXPECT_EQ(run(gate_decision(svc.state, "g1", "reject")).value(), json({{"ok", false}}));

  // The word is checked before the configuration.
  Service unconfigured(false, std::nullopt);
  // The state is unconfigured and has no token, yet a bad word still reports invalid_argument, so
  // the word is checked first.
  EXPECT_EQ(kind_of(run(gate_decision(unconfigured.state, "g1", "yes"))), "invalid_argument");
}

TEST(GateDecision, SendsOneEncodedSegmentAndAnEmptyObject) {
  struct Case {
    std::string gate;
    std::string path;
  };
  // Reserved characters (/, ?, #, space) and non-ASCII bytes are percent-encoded, -._~ pass
  // through, and an empty id leaves an empty segment.
  const Case cases[] = {
      {"a/b?c#d e\xc3\xa9", "/v2/gates/a%2Fb%3Fc%23d%20e%C3%A9/accept"},
      {"", "/v2/gates//accept"},
      {"g-1._~", "/v2/gates/g-1._~/accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Service svc;
    svc.fake.route("POST", c.path, test::reply(200, "[1]"));
    // Any JSON reply, here an array, is returned as it arrived.
    ASSERT_EQ(run(gate_decision(svc.state, c.gate, "accept")).value(), json::array({1}));
    const auto req = svc.fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    // The POST carries an empty JSON object with a JSON content type, plus the bearer token from
    // Service's default.
    EXPECT_EQ(req.body, "{}");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  }
}

TEST(GateDecision, RepliesAndSignedOut) {
  struct Case {
    std::string name;
    test::Handler handler;
    json expected;  // the value, or the error object ("network" errors: the kind only)
    bool ok;
  };
  // A 204 with no body and a non-JSON 200 are both network errors, because a JSON value is
  // required. A 409 is an http error that keeps the reply text.
  const Case cases[] = {
      {"json object", test::reply(200, R"({"b":1,"a":[true]})"), json({{"a", {true}}, {"b", 1}}), true},
      {"204 no body", test::reply(204, ""), json({{"kind", "network"}}), false},
      {"not json", test::reply(200, "done"), json({{"kind", "network"}}), false},
      {"409 text", test::reply(409, "already decided"),
       json({{"kind", "http"}, {"status", 409}, {"body", "already decided"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    svc.fake.route("POST", "/v2/gates/g/reject", c.handler);
    auto r = run(gate_decision(svc.state, "g", "reject"));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else if (c.expected["kind"] == "network") {
      EXPECT_EQ(kind_of(r), "network");
      EXPECT_FALSE(message_of(r.error()).empty());
    } else {
      EXPECT_EQ(gateway::to_json(r.error()), c.expected);
    }
  }
  // Without a token, configured or not, no request is made.
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    Service svc(configured, std::nullopt);
    EXPECT_EQ(gateway::to_json(run(gate_decision(svc.state, "g", "accept")).error()),
              json({{"kind", "not_initialized"}}));
    EXPECT_TRUE(svc.fake.requests().empty());
  }
}

// ---- attachment upload ----------------------------------------------------------------------------------------

constexpr std::string_view upload_reply =
    R"({"id":"a1","filename":"f","contentType":"image/png","r2Key":"k/1","extra":1)";

TEST(AttachmentUpload, EncodesTheQueryAndSendsTheBytesAsTheyAre) {
  Service svc;
  const std::string path = "/v2/chat/attachments/stream";
  svc.fake.route("PUT", path, test::reply(201, std::string(upload_reply) + "}"));
  // The metadata values contain spaces, slashes, &, =, +, ? and quotes, which exercise both the
  // query encoding and the content-type pass-through.
  const json meta = {{"conversationId", "c 1/x"}, {"filename", "a b&c=d+e?.png"}, {"contentType", "image/png; q=\"1\""}};
  const std::string bytes("\x00\x01\xff\r\nbin", 8);
  // The header argument is the percent-encoded JSON text of meta.
  auto r = run(chat_upload_attachment(svc.state, bytes, percent_encode(meta.dump())));
  ASSERT_TRUE(r) << gateway::display(r.error());
  // The reply's extra member is dropped and the members come out as id, filename, contentType,
  // r2Key. sizeBytes is absent because the reply had none.
  EXPECT_EQ(corvanelle::json::write(*r), R"({"id":"a1","filename":"f","contentType":"image/png","r2Key":"k/1"})");
  const auto req = svc.fake.requests().at(0);
  // conversationId and filename become query parameters, each encoded so &, = and + stay inside
  // the value; contentType is not part of the query.
  EXPECT_EQ(req.target, path + "?conversationId=c%201%2Fx&filename=a%20b%26c%3Dd%2Be%3F.png");
  // The content type goes out unchanged as the request's Content-Type.
  EXPECT_EQ(req.header("content-type"), "image/png; q=\"1\"");
  EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  // The body bytes, including NUL, 0xff and CRLF, are sent unaltered.
  EXPECT_EQ(req.body, bytes);

  // An empty file is an empty body.
  ASSERT_TRUE(run(chat_upload_attachment(svc.state, std::string(), percent_encode(meta.dump()))));
  EXPECT_EQ(svc.fake.requests().at(1).body, "");
}

TEST(AttachmentUpload, ReadsTheReplyRecord) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    json expected;  // the result as written (a string), or {"kind", ["status"]}
  };
  // upload_reply lacks its closing brace, so each case can append members before closing it.
  const std::string base(upload_reply);
  // sizeBytes is optional: missing or null leaves it out of the output, and a number is written
  // between contentType and r2Key. A reply without r2Key, or with text after the JSON, is a
  // network error. A 413 keeps its status and body.
  const Case cases[] = {
      {"no size", 201, base + "}", R"({"id":"a1","filename":"f","contentType":"image/png","r2Key":"k/1"})"},
      {"null size", 200, base + R"(,"sizeBytes":null})",
       R"({"id":"a1","filename":"f","contentType":"image/png","r2Key":"k/1"})"},
      {"size", 200, base + R"(,"sizeBytes":12})",
       R"({"id":"a1","filename":"f","contentType":"image/png","sizeBytes":12,"r2Key":"k/1"})"},
      {"no r2Key", 200, R"({"id":"a1","filename":"f","contentType":"x/y"})", {{"kind", "network"}}},
      {"trailing text", 200, base + "} x", {{"kind", "network"}}},
      {"413", 413, "too big", {{"kind", "http"}, {"status", 413}, {"body", "too big"}}},
  };
  const std::string header = percent_encode(R"({"conversationId":"c","filename":"f","contentType":"x/y"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    svc.fake.route("PUT", "/v2/chat/attachments/stream", test::reply(c.status, c.body));
    auto r = run(chat_upload_attachment(svc.state, "data", header));
    // A success is compared as written text, so member order matters.
    if (r) {
      EXPECT_EQ(corvanelle::json::write(*r), c.expected.get<std::string>());
      continue;
    }
    auto err = gateway::to_json(r.error());
    EXPECT_EQ(err["kind"], c.expected["kind"]);
    // Only http errors are compared whole; for network errors just the kind is checked.
    if (c.expected.contains("status")) EXPECT_EQ(err, c.expected);
  }
}

TEST(AttachmentUpload, RefusesBadCallsBeforeSending) {
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> header;
    std::string kind;
    std::string message;  // prefix of the message; empty: not checked
  };
  const std::string good = percent_encode(R"({"conversationId":"c","filename":"f","contentType":"x/y"})");
  // A raw header with non-ASCII bytes counts as missing, while %FF decodes to bytes that are not
  // UTF-8. An empty header is a serialization error whose message is not checked.
  const Case cases[] = {
      {"json body, no header", std::nullopt, std::nullopt, "invalid_argument", "expected a raw ArrayBuffer body"},
      {"no header", "x", std::nullopt, "invalid_argument", "missing x-corvanelle-upload header"},
      {"raw non-ascii header", "x", "{\"\xc3\xa9\"}", "invalid_argument", "missing x-corvanelle-upload header"},
      {"not utf-8", "x", "%FF", "invalid_argument", "upload metadata not valid UTF-8: "},
      {"no contentType", "x", percent_encode(R"({"conversationId":"c","filename":"f"})"), "serialization",
       "missing field `contentType`"},
      {"empty metadata", "x", "", "serialization", ""},
  };
  // One Service serves every case, and its request log staying empty shows that none of them sent
  // anything.
  Service svc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(chat_upload_attachment(svc.state, c.body, c.header));
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r), c.kind);
    EXPECT_EQ(message_of(r.error()).substr(0, c.message.size()), c.message);
  }
  Service signed_out(true, std::nullopt);
  EXPECT_EQ(kind_of(run(chat_upload_attachment(signed_out.state, "x", good))), "not_initialized");
  // A content type that cannot be a header value never leaves the machine.
  const std::string bad_type =
      percent_encode(json({{"conversationId", "c"}, {"filename", "f"}, {"contentType", "a/b\r\nx: y"}}).dump());
  // A CR LF inside contentType cannot go into a header, so the request is refused locally as a
  // network error and the fake receives nothing.
  EXPECT_EQ(kind_of(run(chat_upload_attachment(svc.state, "x", bad_type))), "network");
  EXPECT_TRUE(svc.fake.requests().empty());
  EXPECT_TRUE(signed_out.fake.requests().empty());
}

// ---- downloads ------------------------------------------------------------------------------------------------

TEST(Download, PathsKeepEachIdentifierOneSegment) {
  struct Case {
    DownloadKind kind;
    std::string first, second, path;
  };
  // Slashes and spaces inside any identifier are encoded, so each stays one path segment; an empty
  // run id leaves an empty segment.
  const Case cases[] = {
      {DownloadKind::conversation_file, "c1", "f 1", "/v2/conversations/c1/files/f%201/download"},
      {DownloadKind::chat_attachment, "c/1", "a1", "/v2/chat/attachments/c%2F1/a1/download"},
      {DownloadKind::run_artifact, "r1", "out/report v2.pdf", "/v2/runs/r1/artifacts/out%2Freport%20v2.pdf/download"},
      {DownloadKind::run_artifact, "", "x", "/v2/runs//artifacts/x/download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Service svc;
    svc.fake.route("GET", c.path, test::reply(200, "body"));
    // The downloaded body comes back as a string, identical to the reply.
    EXPECT_EQ(run(download(svc.state, c.kind, c.first, c.second)).value(), "body");
    const auto req = svc.fake.requests().at(0);
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  }
}

TEST(Download, BodiesArriveByteForByte) {
  // 50 MiB of a varying pattern shows a large body arrives complete and in order. The empty
  // artifact shows a zero-length 200 gives "" rather than an error.
  std::string big(50u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919u) >> 3);
  Service svc;
  svc.fake.route("GET", "/v2/runs/r/artifacts/big.bin/download", test::reply(200, big));
  svc.fake.route("GET", "/v2/runs/r/artifacts/empty/download", test::reply(200, ""));
  auto got = run(download_run_artifact(svc.state, "r", "big.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  // Plain == avoids printing 50 MiB on a mismatch.
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(run(download_run_artifact(svc.state, "r", "empty")).value(), "");
}

TEST(Download, FailuresCarryTheStatusAndNothingIsSentSignedOut) {
  Service svc;
  svc.fake.route("GET", "/v2/chat/attachments/c/a/download", test::reply(404, R"({"error":"gone"})"));
  auto r = run(download_chat_attachment(svc.state, "c", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(gateway::to_json(r.error()),
            json({{"kind", "http"}, {"status", 404}, {"body", R"({"error":"gone"})"}}));

  // Signed out, with or without upstreams: not_initialized and no request.
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    Service out(configured, std::nullopt);
    EXPECT_EQ(kind_of(run(download_conversation_file(out.state, "c", "f"))), "not_initialized");
    EXPECT_TRUE(out.fake.requests().empty());
  }
}

// ---- error replies of every call --------------------------------------------------------------------------------

// The gate, the upload and the downloads read an error reply alike: its first MiB, or "" when it breaks off.
TEST(ServiceCalls, ErrorBodiesAreCappedAndAnUnreadableOneIsEmpty) {
  // Sends a 502 head that announces 100 bytes, writes only 7 and then closes, so the body cannot
  // be read in full.
  const auto breaks_off = [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(502, {}, 100);
    co_await ex.write_raw("partial");
    ex.close_after = true;
  };
  // A chunked 502 body of 4 MiB, well past the cap.
  const auto long_body = [](Exchange& ex) -> asio::awaitable<void> {
    if (!co_await ex.head(502)) co_return;
    for (int i = 0; i < 4; ++i) {
      if (!co_await ex.chunk(std::string(1 << 20, 'e'))) co_return;
    }
    co_await ex.end();
  };
  using Call = std::function<std::optional<gateway::GatewayError>(const GatewayState&)>;
  // Reduces any call's result to its error, so the three calls, whose value types differ, share
  // one Call signature.
  const auto error_of = [](auto result) -> std::optional<gateway::GatewayError> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Route {
    std::string name, method, path;
    Call call;
  };
  const std::string header = percent_encode(R"({"conversationId":"c","filename":"f","contentType":"x/y"})");
  // Each route covers one call family with its own method and path.
  const Route routes[] = {
      {"gate", "POST", "/v2/gates/g/accept", [&](const GatewayState& s) { return error_of(run(gate_decision(s, "g", "accept"))); }},
      {"upload", "PUT", "/v2/chat/attachments/stream",
       [&](const GatewayState& s) { return error_of(run(chat_upload_attachment(s, "data", header))); }},
      {"download", "GET", "/v2/runs/r/artifacts/f/download",
       [&](const GatewayState& s) { return error_of(run(download_run_artifact(s, "r", "f"))); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    Service svc;
    svc.fake.route(route.method, route.path, breaks_off);
    auto broken = route.call(svc.state);
    ASSERT_TRUE(broken);
    // A body that breaks off gives an http error with an empty body, not the partial text.
    EXPECT_EQ(gateway::to_json(*broken), json({{"kind", "http"}, {"status", 502}, {"body", ""}}));

    svc.fake.route(route.method, route.path, long_body);
    auto capped = route.call(svc.state);
    ASSERT_TRUE(capped && std::holds_alternative<gateway::Http>(*capped));
    // The kept body is exactly error_text_limit bytes long; the rest of the 4 MiB sent is dropped.
    EXPECT_EQ(std::get<gateway::Http>(*capped).body.size(), gateway::error_text_limit);
  }
}

}  // namespace
}  // namespace corvanelle::files
