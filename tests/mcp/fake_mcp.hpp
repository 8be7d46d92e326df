// A small scripted MCP server on the fake service, for what real servers will not do.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/session.hpp"
#include "net/http.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::mcp::testing {

namespace asio = boost::asio;
using test::Exchange;
using test::FakeService;
using test::Handler;
using test::Headers;

inline net::Client no_redirect_client() {
  net::ClientConfig config;
  config.user_agent = "corvanelle-test/1";
  config.redirect = net::NoRedirects{};
  config.read_timeout = std::chrono::seconds(30);
  return *net::build_client(std::move(config));
}

// The answer to one request: the result object (null: answer nothing, the request hangs).
using Answer = std::function<nlohmann::json(const nlohmann::json& request)>;

inline nlohmann::json initialize_result(std::string name = "fake", std::string version = "1.0") {
  return {{"protocolVersion", "2025-11-25"},
          {"capabilities", {{"tools", nlohmann::json::object()}}},
          {"serverInfo", {{"name", name}, {"version", version}}}};
}

inline nlohmann::json tool(std::string name) {
  return {{"name", name}, {"description", "the " + name + " tool"}, {"inputSchema", {{"type", "object"}}}};
}

// Answers initialize and tools/list (one page of the given tools) unless `answer` gives something else.
inline nlohmann::json default_answer(const nlohmann::json& request) {
  const auto method = request.value("method", "");
  if (method == "initialize") return initialize_result();
  if (method == "tools/list") return {{"tools", {tool("echo")}}};
  return nlohmann::json::object();
}

struct Events {
  std::vector<std::string> before;  // raw SSE event texts sent before the answer
};

// A streamable HTTP endpoint: requests are answered through `answer`, as JSON or as an event stream
// (with `events` first); notifications and answers get 202; the initialize answer carries a session id.
inline Handler streamable(Answer answer = default_answer, bool as_events = false, Events events = {}) {
  return [answer, as_events, events](Exchange& ex) -> asio::awaitable<void> {
    if (ex.request.method == "DELETE") {
      std::string empty;
      co_await ex.respond(200, std::move(empty));
      co_return;
    }
    auto message = nlohmann::json::parse(ex.request.body, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) {
      std::string empty;
      co_await ex.respond(202, std::move(empty));
      co_return;
    }
    auto result = answer(message);
    if (result.is_null()) {
      co_await ex.stall();
      co_return;
    }
    nlohmann::json reply = result.contains("__raw") ? result["__raw"]
                                                    : nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
    Headers headers;
    if (message["method"] == "initialize") headers.emplace_back("mcp-session-id", "sess-1");
    if (!as_events) {
      headers.emplace_back("content-type", "application/json");
      std::string body = reply.dump();
      co_await ex.respond(200, std::move(body), std::move(headers));
      co_return;
    }
    headers.emplace_back("content-type", "text/event-stream");
    if (!co_await ex.head(200, std::move(headers))) co_return;
    for (const auto& e : events.before) {
      std::string piece = e;
      if (!co_await ex.chunk(std::move(piece))) co_return;
    }
    std::string last = "event: message\ndata: " + reply.dump() + "\n\n";
    co_await ex.chunk(std::move(last));
    co_await ex.end();
  };
}

}  // namespace corvanelle::mcp::testing

namespace corvanelle::mcp::testing {

// A legacy HTTP+SSE server: the GET sends `before` events, then the endpoint event, then every message the
// POST handler queued; the POST handler answers requests through the event stream.
struct Legacy {
  std::mutex mutex;
  std::vector<std::string> queued;
  Answer answer = default_answer;
  int post_status = 202;
};

inline Handler legacy_get(std::shared_ptr<Legacy> legacy, std::string endpoint, std::vector<std::string> before = {},
                          std::string content_type = "text/event-stream") {
  return [legacy, endpoint, before, content_type](Exchange& ex) -> asio::awaitable<void> {
    Headers headers{{"content-type", content_type}};
    if (!co_await ex.head(200, std::move(headers))) co_return;
    for (const auto& e : before) {
      std::string piece = e;
      if (!co_await ex.chunk(std::move(piece))) co_return;
    }
    std::string first = "event: endpoint\ndata: " + endpoint + "\n\n";
    if (!co_await ex.chunk(std::move(first))) co_return;
    for (;;) {
      std::vector<std::string> out;
      {
        std::lock_guard lock(legacy->mutex);
        out.swap(legacy->queued);
      }
      for (auto& e : out) {
        if (!co_await ex.chunk(std::move(e))) co_return;
      }
      co_await ex.sleep(std::chrono::milliseconds(2));
      if (out.empty()) {
        // A keep-alive comment now and then notices a client that went away.
        std::string ping = ":\n";
        if (!co_await ex.chunk(std::move(ping))) co_return;
      }
    }
  };
}

inline Handler legacy_post(std::shared_ptr<Legacy> legacy) {
  return [legacy](Exchange& ex) -> asio::awaitable<void> {
    int status = 202;
    {
      std::lock_guard lock(legacy->mutex);
      status = legacy->post_status;
      auto message = nlohmann::json::parse(ex.request.body, nullptr, false);
      if (status < 300 && message.is_object() && message.contains("method") && message.contains("id")) {
        auto result = legacy->answer(message);
        if (!result.is_null()) {
          nlohmann::json reply = result.contains("__raw") ? result["__raw"]
                                                          : nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
          legacy->queued.push_back("event: message\ndata: " + reply.dump() + "\n\n");
        }
      }
    }
    std::string body = status < 300 ? "Accepted" : "<html>failed</html>";
    co_await ex.respond(status, std::move(body));
  };
}

}  // namespace corvanelle::mcp::testing

namespace corvanelle::mcp::testing {

// What a session over a transport gave: the start failure, or the tools listed (and why the list was cut)
// and the listing failure.
struct Run {
  std::string start_error;
  std::vector<std::string> tools;
  std::optional<std::string> cut;
  std::string list_error;
};

inline asio::awaitable<Run> start_list_close(Transport transport, ListLimits limits) {
  Run out;
  auto session = co_await start_session(std::move(transport));
  if (!session) {
    out.start_error = display(session.error());
    co_return out;
  }
  CallOptions options;
  auto tools = co_await list_all_tools(*session, limits, options);
  if (tools) {
    for (const auto& t : tools->tools) out.tools.push_back(t.name);
    out.cut = tools->cut;
  } else {
    out.list_error = display(tools.error());
  }
  co_await close_session(*session);
  co_return out;
}

inline asio::awaitable<Run> start_list_close(Transport transport) {
  ListLimits limits;
  return start_list_close(std::move(transport), limits);
}

}  // namespace corvanelle::mcp::testing
