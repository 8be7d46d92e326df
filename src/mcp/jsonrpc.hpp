// JSON-RPC 2.0 messages as MCP uses them: requests, notifications, responses and error responses, with ids
// that are integers or strings. The reader is strict about everything a server sends: one JSON text,
// a member given twice is refused at every level, and both the size and the nesting are limited.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace corvanelle::mcp {

// A request id: an integer or a string. 1 and "1" are different ids.
struct RequestId {
  std::variant<std::int64_t, std::string> value;
  friend bool operator==(const RequestId&, const RequestId&) = default;
  friend auto operator<=>(const RequestId&, const RequestId&) = default;
};
// The id as JSON text: 7 or "abc".
std::string id_text(const RequestId& id);

struct Request {
  RequestId id;
  std::string method;
  std::optional<nlohmann::json> params;  // an object or an array when present
};
struct Notification {
  std::string method;
  std::optional<nlohmann::json> params;
};
struct Response {
  RequestId id;
  nlohmann::json result;
};
struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};
struct ErrorResponse {
  std::optional<RequestId> id;  // null when the peer could not tell which request failed
  ErrorObject error;
};
using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Standard error codes.
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;

// One message as the peer wrote it: the parsed form and its exact text (without surrounding white space).
struct Incoming {
  Message message;
  std::string text;
};

struct ReadLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;  // of one JSON text (a message or a batch)
  int max_depth = 64;                        // nested arrays and objects, the message object included
};

// Reads one message. Errors carry the reader's message and position ("duplicate field `id` at line 1 column 20").
[[nodiscard]] std::expected<Incoming, json::ReadError> read_message(std::string_view text, const ReadLimits& limits = {});
// Reads a JSON body that holds one message or a batch (an array of messages, not empty).
[[nodiscard]] std::expected<std::vector<Incoming>, json::ReadError> read_messages(std::string_view text,
                                                                                const ReadLimits& limits = {});

// Compact JSON text: {"jsonrpc":"2.0","id":…,"method":…,"params":…}, {"jsonrpc":"2.0","id":…,"result":…},
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…,"data":…}}.
std::string write_message(const Message& message);

// The id a response or error response answers, if any.
const RequestId* answered_id(const Message& message);

}  // namespace corvanelle::mcp
