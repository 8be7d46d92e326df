// The IPC transport's GTK-free half: checking one request of the page, and shaping its answer.
//
// The page calls a command with a POST to "ipc://localhost/<percent-encoded command>". The request carries
// the per-launch key in "x-corvanelle-key", and either a JSON object of named arguments ("Content-Type:
// application/json") or raw bytes (any other type). The answer is 200 with JSON or raw bytes, or 400 with the
// JSON error value; requests with another method get 405, and requests from a foreign origin, an unknown web
// view or without the key get 403 and never reach a command. Every answer, refusals included, carries the
// app origin's CORS header, so the page can read why its call failed (a foreign origin still cannot).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"

namespace corvanelle::fw {

inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view app_scheme = "corvanelle-app";
inline constexpr std::string_view app_origin = "corvanelle-app://localhost";
inline constexpr std::string_view key_header = "x-corvanelle-key";
// Tells the bridge whether a 200 answer is JSON ("json") or raw bytes ("raw").
inline constexpr std::string_view body_kind_header = "x-corvanelle-body";
// The member by which the bridge writes a channel argument: {"__corvanelleChannel": <id>}.
inline constexpr std::string_view channel_marker = "__corvanelleChannel";

// 16 random bytes as 32 lower-case hex digits, made once per launch.
std::string new_ipc_key();

struct IpcRequest {
  std::string method;
  std::string path;  // the URI's path as sent, e.g. "/plugin%3Aevent%7Clisten"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string window;  // label of the web view's window; empty when the view is not one of ours
};

// A request refused before any command runs: status and a short text (never shown to a foreign page).
struct IpcRefused {
  int status;
  std::string reason;
};

struct IpcCall {
  std::string command;
  std::string window;
  std::variant<nlohmann::json, RawBody> payload;
};

// The request checked in this order: method, web view, Origin, the per-launch key, command name, payload.
// Arguments that are not a JSON object are not an IpcRefused: they are the command's error. The permission
// table is the router's (fw/router.hpp).
using IpcCheck = std::expected<IpcCall, std::variant<IpcRefused, nlohmann::json>>;
IpcCheck check_ipc_request(const IpcRequest& request, std::string_view key);

std::string acl_refusal(std::string_view command);
std::string not_found(std::string_view command);

// Decodes %XX escapes; nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The answer to a checked call.
HttpResponse ipc_response(const CommandResult& result);
HttpResponse ipc_refusal_response(const IpcRefused& refused);

// True when the text may stand as an HTTP header value (no CR, LF, NUL or other control byte but tab).
bool header_value_ok(std::string_view value);

// The channel id of a channel argument, when the value is one.
std::optional<std::int64_t> channel_id(const nlohmann::json& value);

}  // namespace corvanelle::fw
