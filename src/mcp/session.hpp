// The MCP client session: one initialized connection to a server over a transport, with typed and raw
// requests. Requests get integer ids from 0 upwards; each waits for its answer under its own time limit and
// the caller's cancellation flag. Requests the server sends are answered -32601 (this client offers no
// capabilities), except ping, which the protocol requires every side to answer. Notifications from the
// server are dropped.
//
// A `Session` is a shared handle: copies share one session, so concurrent requests can use it. When the last
// copy is dropped, the session's tasks end and its transport is dropped (without a polite close);
// `close_session` ends it politely (a streamable HTTP session with an id is deleted at the server).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/errors.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/types.hpp"
#include "runtime/cancel.hpp"

namespace corvanelle::mcp {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view latest_protocol_version = "2025-11-25";
// Versions this client speaks; a server that answers initialize with another one is refused.
inline constexpr std::string_view supported_protocol_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};

// ---- transports -------------------------------------------------------------------------------------------

// Hands one message that the server sent to the session.
using Deliver = std::function<asio::awaitable<void>(Incoming)>;

// A message sink and a message stream. A transport is used by one session only.
struct Transport {
  // Sends one message (`text` is its JSON text). Streamable HTTP posts it and hands every message of the answer
  // to `deliver` before it returns; legacy SSE queues it and returns at once.
  std::function<asio::awaitable<std::expected<void, SessionError>>(const Message& message, std::string text,
                                                                   Deliver deliver)>
      send;
  // The server's messages that arrive on a stream of their own (legacy SSE), in order; nullopt once the stream
  // ended. Unset when every message comes back through `send`.
  std::function<asio::awaitable<std::optional<Incoming>>()> next;
  // Told the protocol version agreed in the initialize handshake. Optional.
  std::function<void(std::string_view version)> initialized;
  // Ends the transport politely. Optional.
  std::function<asio::awaitable<void>()> close;
  // Why `next` ended, for the failures of the session. Optional.
  std::function<std::string()> ended;
};

// ---- sessions ---------------------------------------------------------------------------------------------

struct ClientInfo {
  std::string name;
  std::string version;
};
// This client's name and version ("corvanelle-desktop", the build's version).
ClientInfo default_client_info();

struct SessionOptions {
  ClientInfo client_info = default_client_info();
  std::string protocol_version = std::string(latest_protocol_version);
  Millis request_timeout{60'000};  // for every request that does not give its own
};

struct CallOptions {
  std::optional<Millis> timeout;    // the session's request_timeout when absent
  runtime::CancelReceiver cancel;   // never cancelled by default
};

namespace detail {
struct SessionState;
}

struct Session {
  std::shared_ptr<detail::SessionState> state;
};

// The asynchronous functions of this module are plain functions that copy their arguments into the coroutine
// doing the work. They take no default arguments and read class-type arguments by reference (g++ 12
// mishandles class-type prvalue arguments inside co_await expressions).

// Starts a session: the initialize request (this client's info, no capabilities, the protocol version), the
// check of the server's answer, and the initialized notification. A failure drops the transport.
[[nodiscard]] asio::awaitable<std::expected<Session, SessionError>> start_session(Transport transport);
[[nodiscard]] asio::awaitable<std::expected<Session, SessionError>> start_session(Transport transport,
                                                                                const SessionOptions& options);

// The server's initialize result as it sent it (an object), and the protocol version agreed.
const nlohmann::json& initialize_result(const Session& session);
std::string_view protocol_version(const Session& session);

// Sends a request and gives the server's answer as it wrote it: a Response or an ErrorResponse, with its text.
// Params that are null are left out.
[[nodiscard]] asio::awaitable<std::expected<Incoming, SessionError>> call_raw(const Session& session, std::string_view method,
                                                                            const nlohmann::json& params,
                                                                            const CallOptions& options);
[[nodiscard]] asio::awaitable<std::expected<Incoming, SessionError>> call_raw(const Session& session, std::string_view method,
                                                                            const nlohmann::json& params);
// Sends a request and gives its result; an error answer becomes ServerError.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, SessionError>> call(const Session& session, std::string_view method,
                                                                              const nlohmann::json& params,
                                                                              const CallOptions& options);
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, SessionError>> call(const Session& session, std::string_view method,
                                                                              const nlohmann::json& params);
// Sends a notification.
[[nodiscard]] asio::awaitable<std::expected<void, SessionError>> notify(const Session& session, std::string_view method,
                                                                      const nlohmann::json& params);

// One page of tools/list.
struct ToolsPage {
  std::vector<ToolSummary> tools;
  std::optional<std::string> next_cursor;
  std::size_t bytes = 0;  // the answer's text as the server wrote it
};
[[nodiscard]] asio::awaitable<std::expected<ToolsPage, SessionError>> list_tools(const Session& session,
                                                                               const std::optional<std::string>& cursor,
                                                                               const CallOptions& options);

// Bounds of listing every page, by what the list costs: a server cannot make the client hold (and store) tools
// without end. The number of pages is not bounded (the caller's deadline bounds the time).
struct ListLimits {
  std::size_t max_tools = 10'000;
  std::size_t max_bytes = 16 * 1024 * 1024;  // the answers' texts, every page together
};
// Every tool the server listed, and why the list is shorter than the server's when a bound cut it.
struct ToolList {
  std::vector<ToolSummary> tools;
  std::optional<std::string> cut;  // "the tool list was cut at 10000 tools" / "... at 16 MiB of answers"
};
// Every tool, page after page, in the server's order; a name that comes again keeps its first tool. Listing
// stops at the page without a next cursor, at a cursor that comes back (a looping server: that page is not
// asked for again), or at a bound of `limits`, keeping the tools it has: a tool past max_tools, and the page
// whose answer brings the total past max_bytes, are left out.
[[nodiscard]] asio::awaitable<std::expected<ToolList, SessionError>> list_all_tools(const Session& session,
                                                                                  const ListLimits& limits,
                                                                                  const CallOptions& options);

// Ends the session: pending requests fail with Closed, its tasks end, the transport is closed politely.
// Waits until that is done. Later requests fail with Closed.
asio::awaitable<void> close_session(const Session& session);

// True while the session can take requests (not closed, its stream not ended).
bool is_open(const Session& session);

// A tool of a tools/list result as the client keeps it: name, description, input schema, annotations.
[[nodiscard]] std::expected<ToolSummary, std::string> tool_summary_of(const nlohmann::json& tool);

}  // namespace corvanelle::mcp
