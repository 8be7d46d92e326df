/*
 * Runs an MCP client session over a pluggable Transport: start_task sends initialize, checks the
 * server's protocolVersion against the supported list, tells the transport the version and sends
 * notifications/initialized. Each request gets the next integer id and a Pending entry in
 * SessionState's map, and its coroutine waits on that entry's flag. Answers come back either
 * through the Deliver callback handed to each send or through the pump task reading the
 * transport's own stream. Both feed route, which completes the matching Pending. Closing, or the
 * end of the stream, goes through SessionState::shut, which fails every waiting request and makes
 * later requests fail with Closed; list_all_tools_task pages through tools/list under count and
 * byte bounds.
 */
#include "mcp/session.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>


#include <fmt/core.h>

#include "corvanelle/build_settings.hpp"
#include "json/describe.hpp"
#include "mcp/detail/text.hpp"
#include "runtime/cancel.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::mcp {

namespace detail {

// One request waiting for its answer. `done` goes up once `outcome` is set.
struct Pending {
  // Guards `outcome` between the thread that completes the request and the one that reads it after
  // `done_rx` fires.
  std::mutex mutex;
  std::optional<std::expected<Incoming, SessionError>> outcome;
  // Raised by complete only after `outcome` is stored, so a waiter woken by `done_rx` always finds
  // a value.
  runtime::CancelSender done;
  runtime::CancelReceiver done_rx;

  // Each Pending owns its own flag pair, so completing one request wakes only its own waiter.
  Pending() {
    auto [tx, rx] = runtime::cancel_pair();
    done = std::move(tx);
    done_rx = std::move(rx);
  }
  void complete(std::expected<Incoming, SessionError> result) {
    {
      std::lock_guard lock(mutex);
      // The first result wins: if route's answer and shut's Closed race, the later call is ignored
      // and the flag is not raised twice.
      if (outcome) return;
      outcome = std::move(result);
    }
    done.cancel();
  }
};

struct SessionState {
  std::shared_ptr<Transport> transport;
  // Goes up when the session is closed or its last handle dropped; the stream task ends on it.
  runtime::CancelSender stop;
  runtime::CancelReceiver stopped;
  // start_task overwrites this with SessionOptions::request_timeout; CallOptions::timeout replaces
  // it per request.
  Millis request_timeout{60'000};

  std::mutex mutex;
  // Ids start at 0 and only grow, so no two requests of one session share an id.
  std::int64_t next_id = 0;
  // Requests still waiting, by id; an entry leaves when route answers it, when shut fails it, or
  // when call_raw_task's Forget runs.
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  std::optional<std::string> closed;  // why, once closed

  // Set by the first close_task that reaches the transport's close, so close runs at most once.
  std::atomic<bool> close_started{false};

  // The server's initialize result, kept as sent once start_task has checked it is an object with
  // a supported protocolVersion.
  nlohmann::json init_result = nlohmann::json::object();
  std::string version;

  // Marks the session closed and fails every waiting request; true for the call that closed it.
  bool shut(std::string reason) {
    // Requests are completed outside the lock, so a waiter that resumes and takes `mutex` cannot
    // deadlock against shut.
    std::map<std::int64_t, std::shared_ptr<Pending>> failing;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        closed = reason;
        first = true;
      }
      // The swap happens even when the session was already closed, so an entry added in a race
      // still fails instead of waiting forever.
      failing.swap(pending);
    }
    for (auto& [id, p] : failing) p->complete(std::unexpected(Closed{reason}));
    return first;
  }
};

}  // namespace detail

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::mcp");

using detail::SessionState;

// A failed reply is only logged: the server asked, and nothing in this client waits for the
// outcome.
asio::awaitable<void> answer(std::shared_ptr<Transport> transport, Message reply, Deliver deliver) {
  auto text = write_message(reply);
  auto sent = co_await transport->send(reply, std::move(text), std::move(deliver));
  if (!sent) logger->debug("mcp: answering a server request failed: {}", display(sent.error()));
}

// Routes one message from the server: answers to their waiting requests, server requests answered, the
// rest dropped.
asio::awaitable<void> route(std::weak_ptr<SessionState> weak, Incoming incoming) {
  // A dead state means every Session handle is gone; the message has no one to go to.
  auto state = weak.lock();
  if (!state) co_return;
  if (const RequestId* id = answered_id(incoming.message)) {
    std::shared_ptr<detail::Pending> waiting;
    // Only integer ids can match, since call_raw_task issues only integer ids; an answer with any
    // other id falls through to the log below.
    if (auto* n = std::get_if<std::int64_t>(&id->value)) {
      std::lock_guard lock(state->mutex);
      if (auto it = state->pending.find(*n); it != state->pending.end()) {
        waiting = it->second;
        // Erased under the lock before completing, so a second answer with the same id finds
        // nothing and is logged as unknown.
        state->pending.erase(it);
      }
    }
    if (waiting) {
      waiting->complete(std::move(incoming));
    } else {
      logger->debug("mcp: dropped an answer to unknown request {}", id_text(*id));
    }
    co_return;
  }
  if (auto* request = std::get_if<Request>(&incoming.message)) {
    // A ping gets an empty object as result; any other method gets method_not_found with "Method
    // not found" and no data.
    Message reply = request->method == "ping"
                        ? Message{Response{request->id, nlohmann::json::object()}}
                        : Message{ErrorResponse{request->id, ErrorObject{method_not_found, "Method not found", std::nullopt}}};
    // The reply's send may itself bring messages back, so they are routed again; the weak capture
    // keeps this callback from holding the session alive.
    Deliver deliver = [weak](Incoming m) { return route(weak, std::move(m)); };
    co_await answer(state->transport, std::move(reply), std::move(deliver));
    co_return;
  }
  // An error answer that reaches this point carried no id route could use, so no request can be
  // matched to it.
  if (std::holds_alternative<ErrorResponse>(incoming.message)) {
    logger->debug("mcp: dropped an error answer without id");
    co_return;
  }
  // Notifications: nothing of them is used.
}

Deliver deliver_to(const std::shared_ptr<SessionState>& state) {
  // Captures only a weak pointer, so a transport that keeps this callback does not keep the
  // session state alive.
  return [weak = std::weak_ptr<SessionState>(state)](Incoming m) { return route(weak, std::move(m)); };
}

// Reads the transport's own stream until it ends or the session stops.
asio::awaitable<void> pump(std::shared_ptr<Transport> transport, std::weak_ptr<SessionState> weak,
                           runtime::CancelReceiver stopped) {
  for (;;) {
    // Races each read against the stop flag; an empty optional means either the session stopped or
    // the stream ended, and both end the loop.
    auto next = co_await runtime::race(transport->next(), stopped);
    if (!next || !*next) break;
    // Messages are routed one at a time, in stream order, before the next read.
    co_await route(weak, std::move(**next));
  }
  // The stream's end closes the session, with the transport's own reason when it gives one; if
  // close_task already shut it, the first reason is kept.
  if (auto state = weak.lock()) state->shut(transport->ended ? transport->ended() : std::string("connection closed"));
}

asio::awaitable<std::expected<Incoming, SessionError>> send_and_wait(std::shared_ptr<SessionState> state,
                                                                     std::shared_ptr<detail::Pending> pending,
                                                                     Message message, std::string text) {
  // For streamable HTTP the answer arrives through this callback during send, so `done` is often
  // already raised when the wait below starts.
  Deliver deliver = deliver_to(state);
  auto sent = co_await state->transport->send(message, std::move(text), std::move(deliver));
  // A failed send returns its error at once; the Pending entry is left for call_raw_task's Forget
  // to remove.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_await pending->done_rx.wait();
  // The lock pairs with Pending::complete; `outcome` is set whenever `done_rx` has fired.
  std::lock_guard lock(pending->mutex);
  co_return std::move(*pending->outcome);
}

// Gives nullopt when `o` is not an object or the member is absent or not a string, so callers need
// one check only.
std::optional<std::string> string_member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result of an answer; an error answer becomes ServerError.
std::expected<nlohmann::json, SessionError> result_of(Incoming answer) {
  // The server's error object is passed through unchanged inside ServerError.
  if (auto* error = std::get_if<ErrorResponse>(&answer.message)) return std::unexpected(ServerError{std::move(error->error)});
  return std::move(std::get<Response>(answer.message).result);
}

// "16 MiB" for whole mebibytes, "300 bytes" otherwise.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  // 16777216 gives "16 MiB"; 1000 and 0 give "1000 bytes" and "0 bytes", since only non-zero whole
  // multiples of 1048576 take the MiB form.
  if (bytes >= mebibyte && bytes % mebibyte == 0) return fmt::format("{} MiB", bytes / mebibyte);
  return fmt::format("{} bytes", bytes);
}

// Annotations as the protocol defines them: a title and four hints; other members and wrong types are left out.
std::optional<nlohmann::json> annotations_of(const nlohmann::json& tool) {
  auto it = tool.find("annotations");
  // Absent or non-object annotations give nullopt; an object with none of the known members gives
  // an empty object.
  if (it == tool.end() || !it->is_object()) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  if (auto title = it->find("title"); title != it->end() && title->is_string()) {
    // The title has control characters taken out, like the tool's name and description.
    out["title"] = detail::without_controls(title->get_ref<const std::string&>());
  }
  for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
    // A hint that is not a boolean is left out instead of failing the whole tool.
    if (auto h = it->find(hint); h != it->end() && h->is_boolean()) out[hint] = *h;
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<Incoming, SessionError>> call_raw_task(Session session, std::string method,
                                                                     std::optional<nlohmann::json> params, CallOptions options);
asio::awaitable<std::expected<nlohmann::json, SessionError>> call_task(Session session, std::string method,
                                                                       std::optional<nlohmann::json> params, CallOptions options);
asio::awaitable<std::expected<void, SessionError>> notify_task(Session session, std::string method,
                                                               std::optional<nlohmann::json> params);

ClientInfo default_client_info() { return ClientInfo{"corvanelle-desktop", std::string(build::version)}; }

asio::awaitable<std::expected<Session, SessionError>> start_task(Transport transport, SessionOptions options) {
  // The state is created before any request so that pump and every callback can refer to it.
  auto state = std::make_shared<SessionState>();
  state->transport = std::make_shared<Transport>(std::move(transport));
  auto [stop, stopped] = runtime::cancel_pair();
  state->stop = std::move(stop);
  state->stopped = stopped;
  state->request_timeout = options.request_timeout;
  // Only transports with a stream of their own get a pump; pump gets a weak pointer, so it does
  // not keep the session alive.
  if (state->transport->next) runtime::spawn(pump(state->transport, state, stopped));
  Session session{state};

  nlohmann::json params = {
      {"protocolVersion", options.protocol_version},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", options.client_info.name}, {"version", options.client_info.version}}},
  };
  std::string method = "initialize";
  CallOptions call_options;
  // Default CallOptions: the session's request_timeout and a cancel flag that is never raised.
  auto result = co_await call_task(session, std::move(method), std::move(params), std::move(call_options));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->is_object()) {
    co_return std::unexpected(BadAnswer{"invalid initialize result: " + json::invalid_type(json::describe(*result), "an object")});
  }
  auto version = string_member(*result, "protocolVersion");
  if (!version) co_return std::unexpected(BadAnswer{"invalid initialize result: no protocolVersion"});
  const auto& known = supported_protocol_versions;
  // The server's version must be one of supported_protocol_versions, not only the one this client
  // asked for.
  if (std::find(std::begin(known), std::end(known), *version) == std::end(known)) {
    // The server's text is echoed only when it is visible ASCII of at most 64 characters,
    // otherwise "(unreadable)" is shown.
    std::string shown = http_syntax::is_visible_ascii(*version) && version->size() <= 64 ? *version : std::string("(unreadable)");
    co_return std::unexpected(BadAnswer{"the server speaks an unsupported protocol version `" + shown + "`"});
  }
  state->init_result = std::move(*result);
  state->version = *version;
  // The transport learns the version before notifications/initialized is sent, so that
  // notification and every later message go out after it.
  if (state->transport->initialized) state->transport->initialized(state->version);
  std::string note = "notifications/initialized";
  std::optional<nlohmann::json> no_params;
  auto initialized = co_await notify_task(session, std::move(note), std::move(no_params));
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return session;
}

const nlohmann::json& initialize_result(const Session& session) { return session.state->init_result; }

std::string_view protocol_version(const Session& session) { return session.state->version; }

asio::awaitable<std::expected<Incoming, SessionError>> call_raw_task(Session session, std::string method,
                                                                     std::optional<nlohmann::json> params, CallOptions options) {
  auto state = session.state;
  auto pending = std::make_shared<detail::Pending>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    // The closed check and the insertion share shut's lock, so a request is either refused here or
    // is in `pending` when shut swaps it out.
    if (state->closed) co_return std::unexpected(Closed{*state->closed});
    id = state->next_id++;
    state->pending.emplace(id, pending);
  }
  // Runs on every way out of this coroutine, including time limits and cancellation, so no entry
  // stays behind; erasing an id already removed is a no-op.
  struct Forget {
    SessionState& state;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(state.mutex);
      state.pending.erase(id);
    }
  } forget{*state, id};

  Message message = Request{RequestId{id}, method, std::move(params)};
  std::string text = write_message(message);
  const Millis limit = options.timeout.value_or(state->request_timeout);
  // The wait ends on the answer, the time limit, the caller's cancel flag or the session's stop
  // flag, whichever comes first.
  auto outcome = co_await runtime::race_within(send_and_wait(state, pending, std::move(message), std::move(text)),
                                               limit, options.cancel, state->stopped);
  if (auto* ended = std::get_if<runtime::Ended>(&outcome)) {
    switch (*ended) {
      case runtime::Ended::time_limit: co_return std::unexpected(TimedOut{method, limit});
      // The caller's `options.cancel` fired; the request stays unanswered at the server, and a
      // late answer is logged as unknown.
      case runtime::Ended::first_flag: co_return std::unexpected(RequestCancelled{});
      case runtime::Ended::second_flag: {
        std::lock_guard lock(state->mutex);
        // The session's stop flag fired; the reason is read under the lock, with "session closed"
        // if none was stored.
        co_return std::unexpected(Closed{state->closed.value_or("session closed")});
      }
    }
  }
  // The send_and_wait result itself, which may still be a send error or Closed from shut.
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::expected<nlohmann::json, SessionError>> call_task(Session session, std::string method,
                                                                       std::optional<nlohmann::json> params, CallOptions options) {
  // Every failure of call_raw_task passes through unchanged; only a received answer goes through
  // result_of.
  auto answer = co_await call_raw_task(std::move(session), std::move(method), std::move(params), std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return result_of(std::move(*answer));
}

asio::awaitable<std::expected<void, SessionError>> notify_task(Session session, std::string method,
                                                               std::optional<nlohmann::json> params) {
  auto state = session.state;
  {
    // Refused at once when closed, like requests, but nothing is registered since no answer is
    // expected.
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(Closed{*state->closed});
  }
  Message message = Notification{std::move(method), std::move(params)};
  std::string text = write_message(message);
  Deliver deliver = deliver_to(state);
  auto outcome = co_await runtime::race_within(state->transport->send(message, std::move(text), std::move(deliver)),
                                               state->request_timeout, state->stopped);
  if (auto* ended = std::get_if<runtime::Ended>(&outcome)) {
    // The method is read back from the message because `method` was moved into it.
    if (*ended == runtime::Ended::time_limit) co_return std::unexpected(TimedOut{std::get<Notification>(message).method, state->request_timeout});
    // Any other end can only be the stop flag, the one flag raced here.
    co_return std::unexpected(Closed{"session closed"});
  }
  co_return std::move(std::get<0>(outcome));
}

std::expected<ToolSummary, std::string> tool_summary_of(const nlohmann::json& tool) {
  if (!tool.is_object()) return std::unexpected(json::invalid_type(json::describe(tool), "a tool object"));
  ToolSummary out;
  auto name = tool.find("name");
  // Name and inputSchema are required; a missing or wrongly typed one rejects the tool, and
  // list_tools_task rejects the whole page with it.
  if (name == tool.end()) return std::unexpected(json::missing_field("name"));
  if (!name->is_string()) return std::unexpected(json::invalid_type(json::describe(*name), "a string as tool name"));
  out.name = detail::without_controls(name->get_ref<const std::string&>());
  // A null description counts as absent; any other non-string is an error.
  if (auto d = tool.find("description"); d != tool.end() && !d->is_null()) {
    if (!d->is_string()) return std::unexpected(json::invalid_type(json::describe(*d), "a string as tool description"));
    out.description = detail::without_controls(d->get_ref<const std::string&>());
  }
  auto schema = tool.find("inputSchema");
  if (schema == tool.end()) return std::unexpected(json::missing_field("inputSchema"));
  if (!schema->is_object()) return std::unexpected(json::invalid_type(json::describe(*schema), "an object as inputSchema"));
  // The schema is kept as the server sent it, unchecked beyond being an object.
  out.input_schema = *schema;
  out.annotations = annotations_of(tool);
  return out;
}

asio::awaitable<std::expected<ToolsPage, SessionError>> list_tools_task(Session session, std::optional<std::string> cursor,
                                                                        CallOptions options) {
  std::optional<nlohmann::json> params;
  // The first page is asked for without params; later pages send the server's cursor back as is.
  if (cursor) params = nlohmann::json{{"cursor", *cursor}};
  std::string method = "tools/list";
  auto answer = co_await call_raw_task(std::move(session), std::move(method), std::move(params), std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The size is read before result_of consumes the answer; it counts the answer's whole text, not
  // only the tools.
  const std::size_t bytes = answer->text.size();
  auto result = result_of(std::move(*answer));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto invalid = [](std::string why) { return std::unexpected(BadAnswer{"invalid tools/list result: " + std::move(why)}); };
  if (!result->is_object()) co_return invalid(json::invalid_type(json::describe(*result), "an object"));
  auto tools = result->find("tools");
  if (tools == result->end()) co_return invalid(json::missing_field("tools"));
  if (!tools->is_array()) co_return invalid(json::invalid_type(json::describe(*tools), "a sequence of tools"));
  ToolsPage page;
  page.bytes = bytes;
  page.tools.reserve(tools->size());
  for (const auto& t : *tools) {
    auto summary = tool_summary_of(t);
    if (!summary) co_return invalid(summary.error());
    page.tools.push_back(std::move(*summary));
  }
  // A null nextCursor counts as absent, which marks the last page.
  if (auto next = result->find("nextCursor"); next != result->end() && !next->is_null()) {
    if (!next->is_string()) co_return invalid(json::invalid_type(json::describe(*next), "a string as nextCursor"));
    page.next_cursor = next->get<std::string>();
  }
  co_return page;
}

asio::awaitable<std::expected<ToolList, SessionError>> list_all_tools_task(Session session, ListLimits limits,
                                                                        CallOptions options) {
  ToolList out;
  // Names already kept, so a later tool with the same name is skipped and counted in `repeated`.
  std::set<std::string> names;
  // Only cursors the server handed back are recorded; the first, cursor-less request is not.
  std::set<std::string> followed;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;
  std::size_t repeated = 0;
  for (;;) {
    auto page = co_await list_tools_task(session, cursor, options);
    if (!page) co_return std::unexpected(std::move(page.error()));
    bytes += page->bytes;
    // Checked before any tool of the page is taken, so the page that crosses the bound is dropped
    // whole; with 16 MiB, pages of 10 MiB and 7 MiB give 17 MiB and only the first page's tools
    // are kept.
    if (bytes > limits.max_bytes) {
      out.cut = fmt::format("the tool list was cut at {} of answers", size_text(limits.max_bytes));
      break;
    }
    for (auto& tool : page->tools) {
      // Repeats are skipped before the count check, so they never trigger the max_tools cut.
      if (names.contains(tool.name)) {
        ++repeated;
        continue;
      }
      // With max_tools 2 and tools a, b, a, c: a and b are kept, a is a repeat, and c sets the
      // cut.
      if (out.tools.size() == limits.max_tools) {
        out.cut = fmt::format("the tool list was cut at {} tools", limits.max_tools);
        break;
      }
      names.insert(tool.name);
      out.tools.push_back(std::move(tool));
    }
    // The inner break only leaves the tool loop; `cut` is checked here to stop paging too.
    if (out.cut || !page->next_cursor) break;
    // A cursor that comes back would list the same pages again, without end.
    if (!followed.insert(*page->next_cursor).second) {
      logger->warn("mcp: tools/list stopped at a repeated cursor");
      break;
    }
    cursor = std::move(page->next_cursor);
  }
  // Reported once with the total rather than per tool.
  if (repeated > 0) logger->warn("mcp: tools/list named {} tools again; the first tool of each name is kept", repeated);
  if (out.cut) logger->warn("mcp: {}", *out.cut);
  co_return out;
}

asio::awaitable<void> close_task(Session session) {
  auto state = session.state;
  // Pending requests fail first, then the stop flag ends pump and every wait raced against
  // `stopped`.
  state->shut("session closed");
  state->stop.cancel();
  // A transport whose stream already ended is still closed once (the SSE halves dropped, the session deleted).
  if (state->transport->close && !state->close_started.exchange(true)) co_await state->transport->close();
}

// ---- the public entry points: plain functions copying their arguments into the coroutines ------------------

asio::awaitable<std::expected<Session, SessionError>> start_session(Transport transport) {
  SessionOptions options;
  // The defaults come from SessionOptions: this client's info, the latest protocol version and a
  // 60-second request timeout.
  return start_task(std::move(transport), std::move(options));
}

asio::awaitable<std::expected<Session, SessionError>> start_session(Transport transport, const SessionOptions& options) {
  SessionOptions copy = options;
  return start_task(std::move(transport), std::move(copy));
}

namespace {
std::optional<nlohmann::json> params_of(const nlohmann::json& params) {
  // Only null drops the params; an empty object is still sent.
  if (params.is_null()) return std::nullopt;
  return params;
}
}  // namespace

asio::awaitable<std::expected<Incoming, SessionError>> call_raw(const Session& session, std::string_view method,
                                                                const nlohmann::json& params, const CallOptions& options) {
  std::string name(method);
  auto p = params_of(params);
  CallOptions copy = options;
  // Every argument is owned by the coroutine before it starts, so the caller's views and
  // references may end after this returns.
  return call_raw_task(session, std::move(name), std::move(p), std::move(copy));
}

asio::awaitable<std::expected<Incoming, SessionError>> call_raw(const Session& session, std::string_view method,
                                                                const nlohmann::json& params) {
  CallOptions options;
  // Default CallOptions: the session's request_timeout and no cancellation.
  return call_raw(session, method, params, options);
}

asio::awaitable<std::expected<nlohmann::json, SessionError>> call(const Session& session, std::string_view method,
                                                                  const nlohmann::json& params, const CallOptions& options) {
  std::string name(method);
  auto p = params_of(params);
  CallOptions copy = options;
  return call_task(session, std::move(name), std::move(p), std::move(copy));
}

asio::awaitable<std::expected<nlohmann::json, SessionError>> call(const Session& session, std::string_view method,
                                                                  const nlohmann::json& params) {
  CallOptions options;
  return call(session, method, params, options);
}

asio::awaitable<std::expected<void, SessionError>> notify(const Session& session, std::string_view method,
                                                          const nlohmann::json& params) {
  std::string name(method);
  auto p = params_of(params);
  // Unlike call, takes no CallOptions; notify_task uses the session's request_timeout.
  return notify_task(session, std::move(name), std::move(p));
}

asio::awaitable<std::expected<ToolsPage, SessionError>> list_tools(const Session& session, const std::optional<std::string>& cursor,
                                                                   const CallOptions& options) {
  auto c = cursor;
  CallOptions copy = options;
  return list_tools_task(session, std::move(c), std::move(copy));
}

asio::awaitable<std::expected<ToolList, SessionError>> list_all_tools(const Session& session, const ListLimits& limits,
                                                                      const CallOptions& options) {
  CallOptions copy = options;
  return list_all_tools_task(session, limits, std::move(copy));
}

asio::awaitable<void> close_session(const Session& session) { return close_task(session); }

// Reads `closed` under the session lock; it becomes set either by close_session or by pump when
// the transport's stream ends.
bool is_open(const Session& session) {
  std::lock_guard lock(session.state->mutex);
  return !session.state->closed;
}

}  // namespace corvanelle::mcp
