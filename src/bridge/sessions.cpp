/*
 * Implements the bridging declared in bridge/sessions.hpp. A relayed request first finds or
 * creates its server's slot under the bridge's read/write lock. A POST body is split into
 * messages. An initialize among them opens a fresh SSE transport, runs the handshake and swaps the
 * slot's session; any other POST must name the current session id. Each message is then answered
 * from the stored initialize result or dispatched through the session with the slot's time limit.
 * A lost connection or time-out ends the session only while it is still the slot's current one, so
 * a newer initialize is never undone.
 */
#include "bridge/sessions.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "mcp/sse_transport.hpp"
#include "net/http.hpp"
#include "runtime/random.hpp"

namespace corvanelle::bridge {

namespace {

using local_mcp::LocalMcpState;
using Json = nlohmann::json;

// The JSON-RPC error code of the 404 answer given when no session matches the request; it lies in
// the JSON-RPC range for implementation-defined server errors.
constexpr std::int64_t session_not_found_code = -32001;

// What a value is, never what it holds.
std::string kind_of(const Json& v) {
  // Arrays and objects are named "sequence" and "map", in the wording of the error texts; numbers,
  // booleans and null are left to json::describe.
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return json::describe(v);
}

// nlohmann's dump throws on a string that is not valid UTF-8; the reply then carries an empty body
// instead of letting the exception escape the handler.
std::string write_value(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

// The hyphens of the UUID text are removed, giving the digits-only id that the header's comment on
// session_id describes.
std::string new_session_id() {
  std::string id = runtime::uuid_v4();
  std::erase(id, '-');
  return id;
}

// The read lock covers the common case and is released before the write lock is taken. Under the
// write lock, operator[] rechecks the map, and the `if (!slot)` keeps a slot another task inserted
// between the two locks.
asio::awaitable<std::shared_ptr<BridgeSlot>> find_or_insert_slot(BridgeState& bridge, std::string server_id) {
  {
    auto read = co_await bridge.sessions_lock.read();
    if (auto it = bridge.sessions.find(server_id); it != bridge.sessions.end()) co_return it->second;
  }
  auto write = co_await bridge.sessions_lock.write();
  auto& slot = bridge.sessions[server_id];
  if (!slot) slot = new_bridge_slot();
  co_return slot;
}

// Takes the slot's session out when it is still the one with `session_id`, and ends it. A session already
// replaced by a newer initialize is left alone.
asio::awaitable<void> close_if_current(std::shared_ptr<BridgeSlot> slot, std::string session_id) {
  std::optional<BridgedSession> taken;
  {
    auto guard = co_await slot->mutex.lock();
    if (slot->session && slot->session->session_id == session_id) {
      taken = std::move(slot->session);
      // Moving out of a std::optional leaves it engaged with a moved-from value, so the reset is
      // what makes the slot empty.
      slot->session.reset();
    }
  }
  // The close runs after the slot's lock is released, so other requests can lock the slot while
  // this session ends.
  if (taken) co_await mcp::close_session(taken->client);
}

// A 401 gets a fixed text and needs_sign_in set, so the caller marks the server for sign-in. An
// unreachable server passes its own message through, and any other failure becomes upstream_error.
BridgeFailure open_failure(const mcp::ProbeError& error) {
  if (std::holds_alternative<mcp::SignInRequired>(error)) {
    return BridgeFailure{relay_protocol::HttpErrorCode::auth_expired, "the server rejected its credential (401)", true};
  }
  if (const auto* u = std::get_if<mcp::Unreachable>(&error)) {
    return BridgeFailure{relay_protocol::HttpErrorCode::server_unreachable, u->message, false};
  }
  return BridgeFailure{relay_protocol::HttpErrorCode::upstream_error, std::get<mcp::Failed>(error).message, false};
}

// Opens a new transport, runs the handshake and puts the new session in the slot (ending the one before).
asio::awaitable<std::expected<void, BridgeFailure>> initialize_session(LocalMcpState& state, std::shared_ptr<BridgeSlot> slot,
                                                                       local_mcp::ServerRecord server, BridgeCredential credential) {
  const auto token = bearer_of(credential);
  auto opened = co_await mcp::open_sse_transport(state.client, server.url, token, server.headers);
  if (!opened) co_return std::unexpected(open_failure(opened.error()));
  auto transport = mcp::join_sse_transport(std::move(opened->first), std::move(opened->second));
  auto started = co_await mcp::start_session(std::move(transport));
  if (!started) {
    co_return std::unexpected(BridgeFailure{relay_protocol::HttpErrorCode::upstream_error, "initialize failed: " + mcp::display(started.error())});
  }
  const Json& result = mcp::initialize_result(*started);
  // A result that is not an object cannot be answered later, so the just-started session is closed
  // before failing and leaves no task behind.
  if (!result.is_object()) {
    co_await mcp::close_session(*started);
    co_return std::unexpected(BridgeFailure{relay_protocol::HttpErrorCode::upstream_error, "server sent no initialize result"});
  }
  // Each initialize mints a new id, so a client still sending the old id gets 404 from then on.
  BridgedSession session{*started, new_session_id(), result};
  auto guard = co_await slot->mutex.lock();
  // The previous session is closed and replaced under the same lock, so no request can pick up a
  // session that is being ended.
  if (slot->session) {
    auto previous = std::move(slot->session->client);
    slot->session.reset();
    co_await mcp::close_session(previous);
  }
  slot->session = std::move(session);
  co_return std::expected<void, BridgeFailure>{};
}

// An absent or null member gives nullopt and sets an error only when required. For a wrong type
// the error names the kind and the key, never the value: {"name":["x"]} gives the invalid_type
// text for "sequence" followed by " for `name`".
std::optional<std::string> string_field(const Json& params, const char* key, bool required, std::string& error) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) {
    if (required) error = json::missing_field(key);
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = json::invalid_type(kind_of(*it), "a string") + fmt::format(" for `{}`", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An absent or null member passes. With string_values set, every entry must be a string, as for
// the arguments of prompts/get.
bool object_field(const Json& params, const char* key, bool string_values, std::string& error) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return true;
  if (!it->is_object()) {
    error = json::invalid_type(kind_of(*it), "a map") + fmt::format(" for `{}`", key);
    return false;
  }
  if (string_values) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        error = json::invalid_type(kind_of(v), "a string") + fmt::format(" for an entry of `{}`", key);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<BridgeSlot> new_bridge_slot(std::chrono::milliseconds request_timeout) {
  auto slot = std::make_shared<BridgeSlot>();
  slot->request_timeout = request_timeout;
  return slot;
}

Json jsonrpc_result(const Json& id, Json result) {
  Json out = Json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

Json jsonrpc_error(const Json& id, std::int64_t code, std::string message) {
  Json out = Json::object();
  out["error"] = Json{{"code", code}, {"message", std::move(message)}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

// The id is null because no request of the body was matched to a session.
Json session_not_found() { return jsonrpc_error(nullptr, session_not_found_code, "Session not found; re-initialize"); }

BridgeReply bridge_http_reply(std::uint16_t status, const std::optional<std::string>& session_id, const Json& value) {
  BridgeReply reply{status, {{"content-type", "application/json"}}, write_value(value)};
  if (session_id) reply.headers.emplace_back("mcp-session-id", *session_id);
  return reply;
}

BridgeReply empty_session_reply(std::uint16_t status, const std::optional<std::string>& session_id) {
  BridgeReply reply{status, {}, {}};
  if (session_id) reply.headers.emplace_back("mcp-session-id", *session_id);
  return reply;
}

std::optional<std::string> session_id_header(const http_syntax::HeaderPairs& headers) {
  auto value = net::find_header(headers, "mcp-session-id");
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A message without a string method, or with no id or a null id, is treated as a notification: the
// handling loop skips it and produces no answer.
std::optional<std::pair<std::string, Json>> read_method_and_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || !method->is_string() || id == message.end() || id->is_null()) return std::nullopt;
  return std::pair{method->get<std::string>(), *id};
}

// One initialize anywhere in a batch is enough to open a fresh session before any message of the
// batch is handled.
bool batch_has_initialize(const std::vector<Json>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Json& m) {
    auto request = read_method_and_id(m);
    return request && request->first == "initialize";
  });
}

// The text "[]" yields a batch with no messages. That body passes here, and bridge_legacy_request
// later answers it with 202 and no body.
std::expected<BridgePost, BridgeReply> read_bridge_post(const std::optional<std::string>& body) {
  if (!body || body->empty()) return std::unexpected(bridge_http_reply(400, std::nullopt, jsonrpc_error(nullptr, mcp::invalid_request, "empty body")));
  auto parsed = json::parse(*body);
  if (!parsed) {
    return std::unexpected(
        bridge_http_reply(400, std::nullopt, jsonrpc_error(nullptr, mcp::parse_error, "parse error: " + parsed.error().to_string())));
  }
  BridgePost post;
  if (parsed->is_array()) {
    post.batch = true;
    post.messages.assign(std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  } else {
    post.messages.push_back(std::move(*parsed));
  }
  return post;
}

// Params that are absent or null become {}; members not checked here are kept and forwarded as
// given. The final else covers the listing methods, which take only an optional string cursor,
// while ping takes nothing.
std::expected<Json, std::string> check_params(std::string_view method, const Json& message) {
  Json params = Json::object();
  if (auto it = message.find("params"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(json::invalid_type(kind_of(*it), "a map"));
    params = *it;
  }
  std::string error;
  if (!object_field(params, "_meta", false, error)) return std::unexpected(error);
  if (method == "tools/call") {
    // Each later check runs only while error is still empty, so the first misfit found is the one
    // reported.
    string_field(params, "name", true, error);
    if (error.empty()) object_field(params, "arguments", false, error);
  } else if (method == "prompts/get") {
    string_field(params, "name", true, error);
    if (error.empty()) object_field(params, "arguments", true, error);
  } else if (method == "resources/read") {
    string_field(params, "uri", true, error);
  } else if (method != "ping") {
    string_field(params, "cursor", false, error);
  }
  if (!error.empty()) return std::unexpected(error);
  return params;
}

Json bridged_initialize_result(const Json& server_result) {
  // The server's members are kept, and only the protocol version is overwritten with the bridged
  // one.
  Json result = server_result.is_object() ? server_result : Json::object();
  result["protocolVersion"] = bridged_protocol_version;
  if (!result.contains("capabilities")) result["capabilities"] = Json::object();
  if (!result.contains("serverInfo")) result["serverInfo"] = Json{{"name", ""}, {"version", ""}};
  return result;
}

asio::awaitable<Dispatched> bridge_dispatch(mcp::Session session, std::string method, Json id, Json message,
                                            std::chrono::milliseconds timeout) {
  const auto& known = forwarded_methods;
  // Unknown methods are refused with method_not_found before the params are checked or the server
  // is contacted.
  if (std::find(std::begin(known), std::end(known), method) == std::end(known)) {
    co_return Dispatched{jsonrpc_error(id, mcp::method_not_found, "method not supported by the local bridge: " + method)};
  }
  auto params = check_params(method, message);
  if (!params) {
    co_return Dispatched{jsonrpc_error(id, mcp::invalid_params, fmt::format("invalid params for {}: {}", method, params.error()))};
  }
  mcp::CallOptions options;
  options.timeout = timeout;
  auto answered = co_await mcp::call_raw(session, method, *params, options);
  if (answered) {
    if (auto* response = std::get_if<mcp::Response>(&answered->message)) {
      co_return Dispatched{jsonrpc_result(id, std::move(response->result))};
    }
    const auto& error = std::get<mcp::ErrorResponse>(answered->message).error;
    // The server's error code, message and optional data are passed on, but under the relayed id
    // instead of the id the session used.
    Json object = Json{{"code", error.code}, {"message", error.message}};
    if (error.data) object["data"] = *error.data;
    Json out = Json::object();
    out["error"] = std::move(object);
    out["id"] = id;
    out["jsonrpc"] = "2.0";
    co_return Dispatched{std::move(out)};
  }
  const auto& failure = answered.error();
  // A closed connection or a time-out sets close_session, so the caller ends the session and the
  // client must re-initialize. Other failures keep the session.
  if (std::holds_alternative<mcp::Closed>(failure)) {
    co_return Dispatched{jsonrpc_error(id, mcp::internal_error, "connection to the local server was lost; re-initialize"), true};
  }
  if (std::holds_alternative<mcp::TimedOut>(failure)) {
    // The limit is reported in whole seconds: the default 120,000 ms reads "within 120s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return Dispatched{
        jsonrpc_error(id, mcp::internal_error, fmt::format("the local server did not answer {} within {}s", method, seconds)), true};
  }
  co_return Dispatched{jsonrpc_error(id, mcp::internal_error, mcp::display(failure))};
}

asio::awaitable<std::expected<BridgeReply, BridgeFailure>> bridge_legacy_request(LocalMcpState& state, BridgeState& bridge,
                                                                                local_mcp::ServerRecord server,
                                                                                std::string method, std::optional<std::string> body,
                                                                                http_syntax::HeaderPairs headers, BridgeCredential credential) {
  // The slot is found or created before the method is looked at, so even a refused GET leaves a
  // slot for the server.
  auto slot = co_await find_or_insert_slot(bridge, server.id);
  if (method == "GET") {
    co_return bridge_http_reply(405, std::nullopt,
                                jsonrpc_error(nullptr, mcp::method_not_found, "the local bridge has no server-push stream"));
  }
  if (method == "DELETE") {
    // The id is noted before closing so the 200 answer can echo it; with no session the reply
    // carries no session header.
    std::optional<std::string> noted;
    {
      auto guard = co_await slot->mutex.lock();
      if (slot->session) noted = slot->session->session_id;
    }
    co_await close_bridged_session(slot);
    co_return empty_session_reply(200, noted);
  }

  auto post = read_bridge_post(body);
  if (!post) co_return std::move(post.error());
  // An initialize failure returns as BridgeFailure, which the caller sends as http_error, not as a
  // JSON-RPC reply.
  const bool initializing = batch_has_initialize(post->messages);
  if (initializing) {
    auto initialized = co_await initialize_session(state, slot, server, std::move(credential));
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  }

  // The session this request uses.
  std::optional<BridgedSession> used;
  bool dead = false;
  {
    auto guard = co_await slot->mutex.lock();
    if (slot->session) {
      const auto relayed = session_id_header(headers);
      // An initializing POST uses the session it just opened. Otherwise the relayed mcp-session-id
      // must equal the current id, and a missing or stale id yields 404.
      if (initializing || (relayed && *relayed == slot->session->session_id)) {
        dead = !mcp::is_open(slot->session->client);
        used = *slot->session;
      }
    }
  }
  if (!used) co_return bridge_http_reply(404, std::nullopt, session_not_found());
  // A session found closed is ended only if still current, then answered like an unknown one.
  if (dead) {
    co_await close_if_current(slot, used->session_id);
    co_return bridge_http_reply(404, std::nullopt, session_not_found());
  }

  std::vector<Json> answers;
  bool close = false;
  // Messages are handled one at a time in body order without the slot's lock, so a batch's
  // requests never overlap on the server.
  for (auto& message : post->messages) {
    auto request = read_method_and_id(message);
    if (!request) continue;
    auto& [name, id] = *request;
    if (name == "initialize") {
      answers.push_back(jsonrpc_result(id, bridged_initialize_result(used->init_result)));
      continue;
    }
    auto dispatched = co_await bridge_dispatch(used->client, name, id, std::move(message), slot->request_timeout);
    answers.push_back(std::move(dispatched.answer));
    close = close || dispatched.close_session;
  }
  // The session is ended once, after every message of the body has been answered, and only if no
  // newer initialize has replaced it.
  if (close) co_await close_if_current(slot, used->session_id);

  // A body of notifications only gets 202 with no body. A batch always gets an array, even for one
  // answer; a single message gets its one answer.
  if (answers.empty()) co_return empty_session_reply(202, used->session_id);
  if (post->batch) co_return bridge_http_reply(200, used->session_id, Json(std::move(answers)));
  co_return bridge_http_reply(200, used->session_id, answers.front());
}

// Ends whatever session the slot holds, unlike close_if_current, which checks the id first.
asio::awaitable<void> close_bridged_session(std::shared_ptr<BridgeSlot> slot) {
  std::optional<BridgedSession> taken;
  {
    auto guard = co_await slot->mutex.lock();
    taken = std::move(slot->session);
    slot->session.reset();
  }
  if (taken) co_await mcp::close_session(taken->client);
}

// The slot leaves the map under the write lock and its session is closed after the lock is
// released. A later request for the server then gets a fresh slot, while tasks still holding the
// old slot keep it alive.
asio::awaitable<void> stop_bridged_session(BridgeState& bridge, std::string server_id) {
  std::shared_ptr<BridgeSlot> slot;
  {
    auto guard = co_await bridge.sessions_lock.write();
    if (auto it = bridge.sessions.find(server_id); it != bridge.sessions.end()) {
      slot = std::move(it->second);
      bridge.sessions.erase(it);
    }
  }
  if (slot) co_await close_bridged_session(std::move(slot));
}

}  // namespace corvanelle::bridge
