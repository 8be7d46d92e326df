/*
 * Checks the IPC transport in four areas. It covers which requests check_ipc_request refuses with
 * an HTTP status, which it hands on as a command with a payload, and which it answers with a
 * command error. It also covers how command results and refusals become HTTP responses, the key
 * and channel helpers, and which header values are accepted. Each case starts from the accepted
 * request good() and changes one thing.
 */
#include <gtest/gtest.h>

#include "fw/bridge.hpp"
#include "fw/ipc.hpp"

namespace fw = corvanelle::fw;

namespace {

// Shared 32-character key: good() sends it and every check compares against it.
const std::string key = "00112233445566778899aabbccddeeff";

fw::IpcRequest good(std::string path = "/chat_stream") {
  return {"POST",
          std::move(path),
          {{"origin", "corvanelle-app://localhost"}, {"x-corvanelle-key", key}, {"content-type", "application/json"}},
          R"({"a":1})",
          "main"};
}

}  // namespace

TEST(Ipc, RequestChecks) {
  struct Case {
    const char* name;
    std::function<void(fw::IpcRequest&)> change;
    int refused_status;          // 0: not refused by the transport
    std::string command_error;   // the command's error value, as a JSON string
    std::string command;         // when accepted
  };
  // The menubar case is accepted because this check applies no per-window permission. "/chat%2"
  // fails because its escape is cut short. The plugin path shows %3A and %7C decoded to ':' and
  // '|'.
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, 0, "", "chat_stream"},
      {"GET", [](auto& r) { r.method = "GET"; }, 405, "", ""},
      {"unknown web view", [](auto& r) { r.window.clear(); }, 403, "", ""},
      {"artifact origin", [](auto& r) { r.headers["origin"] = "corvanelle-artifact://localhost"; }, 403, "", ""},
      {"no origin (no-cors fetch)", [](auto& r) { r.headers.erase("origin"); }, 403, "", ""},
      {"origin null", [](auto& r) { r.headers["origin"] = "null"; }, 403, "", ""},
      {"no key", [](auto& r) { r.headers.erase("x-corvanelle-key"); }, 403, "", ""},
      {"wrong key", [](auto& r) { r.headers["x-corvanelle-key"] = std::string(32, '0'); }, 403, "", ""},
      {"key prefix", [](auto& r) { r.headers["x-corvanelle-key"] = key.substr(0, 31); }, 403, "", ""},
      {"no command", [](auto& r) { r.path = "/"; }, 400, "", ""},
      {"bad escape", [](auto& r) { r.path = "/chat%2"; }, 400, "", ""},
      {"the permission table is the router's", [](auto& r) { r.window = "menubar"; }, 0, "", "chat_stream"},
      {"encoded plugin name", [](auto& r) { r.path = "/plugin%3Aevent%7Clisten"; }, 0, "", "plugin:event|listen"},
      {"args not an object", [](auto& r) { r.body = "[1]"; }, 0, "invalid IPC arguments for command chat_stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = good();
    c.change(req);
    auto r = fw::check_ipc_request(req, key);
    // A transport refusal and a command error both sit on the error side of the result, told apart
    // by which variant it holds.
    if (c.refused_status) {
      ASSERT_FALSE(r);
      auto* refused = std::get_if<fw::IpcRefused>(&r.error());
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->status, c.refused_status);
    } else if (!c.command_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(std::get<nlohmann::json>(r.error()), c.command_error);
    } else {
      ASSERT_TRUE(r) << "refused";
      EXPECT_EQ(r->command, c.command);
    }
  }
}

TEST(Ipc, Payloads) {
  auto json = fw::check_ipc_request(good(), key);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::get<nlohmann::json>(json->payload), nlohmann::json({{"a", 1}}));

  // An empty body becomes an empty JSON object, not a parse failure.
  auto empty = good();
  empty.body.clear();
  EXPECT_EQ(std::get<nlohmann::json>(fw::check_ipc_request(empty, key)->payload), nlohmann::json::object());

  // With a non-JSON content type the body is passed through as raw bytes, NUL and 0xff included,
  // together with the request headers other than the key.
  auto raw = good();
  raw.headers["content-type"] = "application/octet-stream";
  raw.headers["x-corvanelle-upload"] = "%7B%7D";
  raw.body = std::string("\0\1\xff", 3);
  auto r = fw::check_ipc_request(raw, key);
  ASSERT_TRUE(r);
  auto& body = std::get<fw::RawBody>(r->payload);
  EXPECT_EQ(body.bytes, raw.body);
  EXPECT_EQ(body.headers.at("x-corvanelle-upload"), "%7B%7D");
  EXPECT_FALSE(body.headers.contains("x-corvanelle-key")) << "the key is not handed to commands";
}

TEST(Ipc, Responses) {
  auto ok = fw::ipc_response(fw::ok(nlohmann::json({{"b", 2}})));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"b":2})");
  // ok_ordered keeps insertion order and writes the é as is rather than as an escape.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", "é"}};
  EXPECT_EQ(fw::ipc_response(fw::ok_ordered(ordered)).body, R"({"z":1,"a":"é"})") << "member order is kept";

  auto raw = fw::ipc_response(fw::CommandResult(fw::RawBytes{"\x01\x02", "image/png"}));
  EXPECT_EQ(raw.content_type, "image/png");
  EXPECT_EQ(raw.body, "\x01\x02");
  // Finds the body_kind_header value, which tells the page whether the body is JSON or raw;
  // returns an empty string when it is absent.
  auto kind = [](const fw::HttpResponse& r) {
    for (auto& [n, v] : r.headers)
      if (n == fw::body_kind_header) return v;
    return std::string();
  };
  EXPECT_EQ(kind(raw), "raw");
  EXPECT_EQ(kind(ok), "json");

  // A content type containing CR LF is not used; the response falls back to
  // application/octet-stream.
  auto broken = fw::ipc_response(fw::CommandResult(fw::RawBytes{"x", "text/plain\r\nX: y"}));
  EXPECT_EQ(broken.content_type, "application/octet-stream");

  // Command errors use status 400, with the error string as a JSON string body and non-ASCII text
  // left unescaped.
  auto err = fw::ipc_response(fw::fail("no sign-in in progress — start again"));
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "\"no sign-in in progress — start again\"");

  // The page reads every answer, the transport's refusals included.
  auto header = [](const fw::HttpResponse& r, std::string_view name) {
    for (auto& [n, v] : r.headers)
      if (n == name) return v;
    return std::string("<none>");
  };
  for (const auto& r : {ok, raw, err, fw::ipc_refusal_response({403, "missing or wrong key"}),
                        fw::ipc_refusal_response({405, "method not allowed"})}) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "corvanelle-app://localhost");
    EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "x-corvanelle-body");
  }
}

TEST(Ipc, KeyAndChannels) {
  auto a = fw::new_ipc_key(), b = fw::new_ipc_key();
  // New keys are 32 lowercase hex characters, and two calls in a row give different keys.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

  // channel_id accepts only an object whose single member __corvanelleChannel holds a number. A
  // string value, an extra member or a bare number gives no id.
  EXPECT_EQ(fw::channel_id(nlohmann::json::parse(R"({"__corvanelleChannel":7})")), 7);
  EXPECT_FALSE(fw::channel_id(nlohmann::json::parse(R"({"__corvanelleChannel":"7"})")));
  EXPECT_FALSE(fw::channel_id(nlohmann::json::parse(R"({"__corvanelleChannel":7,"x":1})")));
  EXPECT_FALSE(fw::channel_id(nlohmann::json(7)));

  EXPECT_EQ(fw::frame_js(3, {{"t", "a\u2028b"}}),
            "window.__CORVANELLE_INTERNALS__&&window.__CORVANELLE_INTERNALS__.frame(3,{\"t\":\"a\\u2028b\"});");
  EXPECT_NE(fw::bridge_script(a).find(a), std::string::npos);
}

TEST(Ipc, HeaderValues) {
  struct Case { std::string value; bool ok; };
  // Tab is allowed; CR, LF, NUL and DEL make a header value unusable.
  for (const auto& c : std::vector<Case>{{"default-src 'none'", true}, {"a\tb", true}, {"a\nb", false},
                                        {"a\rb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false}}) {
    EXPECT_EQ(fw::header_value_ok(c.value), c.ok) << c.value;
  }
}
