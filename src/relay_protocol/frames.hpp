// The frames of the device relay: one JSON object per WebSocket text message, tagged by "type". `C2S` goes
// from the device to the relay, `S2C` from the relay to the device.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_syntax/http_syntax.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"

namespace corvanelle::relay_protocol {

// The protocol version every frame of this device carries.
inline constexpr std::uint8_t protocol_version = 1;

// The device's keepalive ping: a fixed text, not a `C2S` frame.
inline constexpr std::string_view keepalive_ping = R"({"type":"ping","v":1})";

// One device connection that this device serves, as announced in hello and connections_update (built from
// a stored server by local_mcp::hosted_connection_from_record).
struct HostedConnection {
  // Written and read as the JSON member "connectionId"; the pair is one object
  // {"connectionId":…,"token":…} inside the "connections" array of hello and connections_update.
  std::string connection_id;
  std::string token;  // the connection's relay token
  bool operator==(const HostedConnection&) const = default;
};

// ---- device to relay -------------------------------------------------------------------------------------------

enum class HttpErrorCode { cancelled, upstream_error, auth_expired, server_unreachable };

namespace c2s {
// Written as the nested object "app" of a hello, with "version" as its only member, e.g.
// {"version":"…"}.
struct AppInfo {
  std::string version;
  bool operator==(const AppInfo&) const = default;
};
// A hello with one hosted connection is written as
// {"type":"hello","v":1,"deviceId":"…","connections":[{"connectionId":"…","token":"…"}],"app":{"version":"…"}},
// its members in the order of its Record below.
struct Hello {
  // Defaults to protocol_version, so a frame built without setting it carries 1; every c2s struct
  // starts with this same default.
  std::uint8_t v = protocol_version;
  std::string device_id;
  // Written in vector order; an empty vector is still written, as "connections":[].
  std::vector<HostedConnection> connections;
  AppInfo app;
  bool operator==(const Hello&) const = default;
};
// The same list as hello, without the device and app members, sent again under the tag
// "connections_update".
struct ConnectionsUpdate {
  std::uint8_t v = protocol_version;
  std::vector<HostedConnection> connections;
  bool operator==(const ConnectionsUpdate&) const = default;
};
// Tagged "http_response"; the HttpBody, HttpEnd and HttpError frames of the same request carry the
// same request_id.
struct HttpResponse {
  std::uint8_t v = protocol_version;
  std::string request_id;
  // Left at 0 when not set, and then written as "status":0, since no member of this record is
  // omitted.
  std::uint16_t status = 0;
  http_syntax::HeaderPairs headers;
  bool operator==(const HttpResponse&) const = default;
};
// `data`: a piece of the body in standard Base64 with padding.
struct HttpBody {
  std::uint8_t v = protocol_version;
  std::string request_id;
  // Written unchanged as the "data" string; each piece is its own frame text in the outgoing
  // queue, so a body spread over many HttpBody frames is tied to its request only by request_id.
  std::string data;
  bool operator==(const HttpBody&) const = default;
};
// Tagged "http_end", with no member beside v and requestId: it carries no data, only the request
// it belongs to.
struct HttpEnd {
  std::uint8_t v = protocol_version;
  std::string request_id;
  bool operator==(const HttpEnd&) const = default;
};
// Tagged "http_error"; the code is written as its string from the Enum table below, e.g.
// HttpErrorCode::auth_expired as "code":"auth_expired".
struct HttpError {
  std::uint8_t v = protocol_version;
  std::string request_id;
  // A frame built without choosing a code reports upstream_error.
  HttpErrorCode code = HttpErrorCode::upstream_error;
  std::string message;
  bool operator==(const HttpError&) const = default;
};
// The device's answer frame, written as {"type":"pong","v":1}.
struct Pong {
  std::uint8_t v = protocol_version;
  bool operator==(const Pong&) const = default;
};
}  // namespace c2s

using C2S = std::variant<c2s::Hello, c2s::ConnectionsUpdate, c2s::HttpResponse, c2s::HttpBody, c2s::HttpEnd,
                         c2s::HttpError, c2s::Pong>;

// Compact JSON text: "type", then "v", then the variant's members in their declared order.
std::string write_c2s_frame(const C2S& frame);

// ---- relay to device -------------------------------------------------------------------------------------------

namespace s2c {
// Read from a message tagged "http_request"; requestId, connectionId, method and path must be
// present, while headers and body may be missing.
struct HttpRequest {
  // The id that each answer frame for this request, and a later Cancel, repeats.
  std::string request_id;
  std::string connection_id;
  std::string method;
  std::string path;                  // path and optional query
  http_syntax::HeaderPairs headers;  // empty when absent
  std::optional<std::string> body;   // Base64 text; absent or null: no body
  bool operator==(const HttpRequest&) const = default;
};
// Tagged "cancel"; requestId is its only member, and any other member in the message is skipped.
struct Cancel {
  std::string request_id;
  bool operator==(const Cancel&) const = default;
};
// No member is read, so {"type":"ping"} and {"type":"ping","v":1} both give Ping; only the tag
// matters.
struct Ping {
  bool operator==(const Ping&) const = default;
};
// Read from "hello_ack"; {"type":"hello_ack"} alone gives an empty hosted list.
struct HelloAck {
  std::vector<std::string> hosted;  // empty when absent
  bool operator==(const HelloAck&) const = default;
};
// Tagged "connection_revoked"; connectionId is required.
struct ConnectionRevoked {
  std::string connection_id;
  bool operator==(const ConnectionRevoked&) const = default;
};
// The relay's pong: read from "pong" with no members, a type apart from c2s::Pong because each
// union serves one direction.
struct Pong {
  bool operator==(const Pong&) const = default;
};
}  // namespace s2c

using S2C = std::variant<s2c::HttpRequest, s2c::Cancel, s2c::Ping, s2c::HelloAck, s2c::ConnectionRevoked, s2c::Pong>;

// Reads the text of one received message: one JSON object followed by nothing but white space. "type" may
// stand anywhere; members a variant does not know (including "v") are skipped; a member given twice, a
// missing or unknown "type", a missing required member, a wrong JSON type or nesting deeper than the
// reader's limit is an error with the reader's text and position.
[[nodiscard]] std::expected<S2C, json::ReadError> read_s2c_frame(std::string_view text);

}  // namespace corvanelle::relay_protocol

// ---- JSON shapes -----------------------------------------------------------------------------------------------

template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::HostedConnection> {
  using T = corvanelle::relay_protocol::HostedConnection;
  static constexpr std::string_view name = "HostedConnection";
  // Maps each JSON key to its member; the tuple order is the write order, so connectionId is
  // always written before token.
  static constexpr auto fields = std::make_tuple(field("connectionId", &T::connection_id), field("token", &T::token));
};

// Each HttpErrorCode has exactly one string in values; adding a code means adding its pair here
// and raising the array size from 4.
template <>
struct corvanelle::json::Enum<corvanelle::relay_protocol::HttpErrorCode> {
  using T = corvanelle::relay_protocol::HttpErrorCode;
  static constexpr std::string_view name = "HttpErrorCode";
  // The strings are the enumerator names unchanged, e.g. server_unreachable as
  // "server_unreachable".
  static constexpr std::array<std::pair<std::string_view, T>, 4> values{{{"cancelled", T::cancelled},
                                                                         {"upstream_error", T::upstream_error},
                                                                         {"auth_expired", T::auth_expired},
                                                                         {"server_unreachable", T::server_unreachable}}};
};

template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  // The "app":{"version":…} member of a hello comes from this one field.
  static constexpr auto fields = std::make_tuple(field("version", &corvanelle::relay_protocol::c2s::AppInfo::version));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::Hello> {
  using T = corvanelle::relay_protocol::c2s::Hello;
  static constexpr std::string_view name = "Hello";
  // "v" comes first in the tuple, which puts it right after "type" in the written text.
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("deviceId", &T::device_id),
                                                 field("connections", &T::connections), field("app", &T::app));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::ConnectionsUpdate> {
  using T = corvanelle::relay_protocol::c2s::ConnectionsUpdate;
  static constexpr std::string_view name = "ConnectionsUpdate";
  // Same order as hello: "v", then "connections".
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("connections", &T::connections));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::HttpResponse> {
  using T = corvanelle::relay_protocol::c2s::HttpResponse;
  static constexpr std::string_view name = "HttpResponse";
  // Written as "v", "requestId", "status", "headers"; there is no body member, the body goes in
  // HttpBody frames.
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("requestId", &T::request_id),
                                                 field("status", &T::status), field("headers", &T::headers));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::HttpBody> {
  using T = corvanelle::relay_protocol::c2s::HttpBody;
  static constexpr std::string_view name = "HttpBody";
  // One piece is written in full as {"type":"http_body","v":1,"requestId":"…","data":"…"}.
  static constexpr auto fields =
      std::make_tuple(field("v", &T::v), field("requestId", &T::request_id), field("data", &T::data));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::HttpEnd> {
  using T = corvanelle::relay_protocol::c2s::HttpEnd;
  static constexpr std::string_view name = "HttpEnd";
  // Written as {"type":"http_end","v":1,"requestId":"…"}.
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("requestId", &T::request_id));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::HttpError> {
  using T = corvanelle::relay_protocol::c2s::HttpError;
  static constexpr std::string_view name = "HttpError";
  // "code" is written through the Enum table above, and "message" comes last.
  static constexpr auto fields = std::make_tuple(field("v", &T::v), field("requestId", &T::request_id),
                                                 field("code", &T::code), field("message", &T::message));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::c2s::Pong> {
  static constexpr std::string_view name = "Pong";
  // Pong's only field; the written text is {"type":"pong","v":1}.
  static constexpr auto fields = std::make_tuple(field("v", &corvanelle::relay_protocol::c2s::Pong::v));
};
// Each alt pairs a C2S alternative with the string written as "type" and the record name above.
template <>
struct corvanelle::json::Union<corvanelle::relay_protocol::C2S> {
  static constexpr std::string_view name = "C2S";
  static constexpr std::string_view tag = "type";
  // One alt per variant alternative, in the variant's order.
  static constexpr auto alternatives = std::make_tuple(
      alt<corvanelle::relay_protocol::c2s::Hello>("hello", "Hello"),
      alt<corvanelle::relay_protocol::c2s::ConnectionsUpdate>("connections_update", "ConnectionsUpdate"),
      alt<corvanelle::relay_protocol::c2s::HttpResponse>("http_response", "HttpResponse"),
      alt<corvanelle::relay_protocol::c2s::HttpBody>("http_body", "HttpBody"),
      alt<corvanelle::relay_protocol::c2s::HttpEnd>("http_end", "HttpEnd"),
      alt<corvanelle::relay_protocol::c2s::HttpError>("http_error", "HttpError"),
      alt<corvanelle::relay_protocol::c2s::Pong>("pong", "Pong"));
};

template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::HttpRequest> {
  using T = corvanelle::relay_protocol::s2c::HttpRequest;
  static constexpr std::string_view name = "HttpRequest";
  // headers is defaulted, so a request without "headers" reads with an empty list; body carries no
  // defaulted mark, and the other four members are required.
  static constexpr auto fields =
      std::make_tuple(field("requestId", &T::request_id), field("connectionId", &T::connection_id),
                      field("method", &T::method), field("path", &T::path), field("headers", &T::headers).defaulted(),
                      field("body", &T::body));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::Cancel> {
  static constexpr std::string_view name = "Cancel";
  // requestId is the only member; a cancel without it is an error.
  static constexpr auto fields = std::make_tuple(field("requestId", &corvanelle::relay_protocol::s2c::Cancel::request_id));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::Ping> {
  static constexpr std::string_view name = "Ping";
  // An empty field tuple: every member but "type" is skipped.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::HelloAck> {
  static constexpr std::string_view name = "HelloAck";
  // Defaulted: a hello_ack without "hosted" reads as an empty list instead of failing.
  static constexpr auto fields =
      std::make_tuple(field("hosted", &corvanelle::relay_protocol::s2c::HelloAck::hosted).defaulted());
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::ConnectionRevoked> {
  static constexpr std::string_view name = "ConnectionRevoked";
  // connectionId is required.
  static constexpr auto fields =
      std::make_tuple(field("connectionId", &corvanelle::relay_protocol::s2c::ConnectionRevoked::connection_id));
};
template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::s2c::Pong> {
  static constexpr std::string_view name = "Pong";
  // Like Ping, nothing but the tag is read.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct corvanelle::json::Union<corvanelle::relay_protocol::S2C> {
  static constexpr std::string_view name = "S2C";
  static constexpr std::string_view tag = "type";
  // The "type" value chooses the alternative; a value not listed here, such as "hello", is an
  // error. "pong" appears in both unions, each time for its own direction.
  static constexpr auto alternatives =
      std::make_tuple(alt<corvanelle::relay_protocol::s2c::HttpRequest>("http_request", "HttpRequest"),
                      alt<corvanelle::relay_protocol::s2c::Cancel>("cancel", "Cancel"),
                      alt<corvanelle::relay_protocol::s2c::Ping>("ping", "Ping"),
                      alt<corvanelle::relay_protocol::s2c::HelloAck>("hello_ack", "HelloAck"),
                      alt<corvanelle::relay_protocol::s2c::ConnectionRevoked>("connection_revoked", "ConnectionRevoked"),
                      alt<corvanelle::relay_protocol::s2c::Pong>("pong", "Pong"));
};
