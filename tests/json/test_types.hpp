// Records, enums and unions that the JSON tests decode and write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "json/write.hpp"

namespace corvanelle::json::testing {

// Four required numbers, written in declared order with whole values as 1.0, as the write test
// shows.
struct ButtonRect {
  double right = 0, top = 0, width = 0, height = 0;
  bool operator==(const ButtonRect&) const = default;
};

// Written and read by the names in its Enum specialization below, such as "credit_card".
enum class Kind3 : std::uint8_t { person, email, credit_card };

// start and end are unsigned 64-bit; kind is written as its name.
struct Span {
  std::uint64_t start = 0, end = 0;
  Kind3 kind = Kind3::person;
  bool operator==(const Span&) const = default;
};

// Given to the tag field's defaulted() in Record<Rich> below.
inline std::string fallback_label() { return "none"; }

// A record with every per-field option.
struct Rich {
  std::string id;
  std::optional<std::string> label;
  std::string author_kind;
  std::string tag;
  std::vector<std::string> tools;
  // Marked omit_absent: nullopt is left out of the written text, while an empty vector is written,
  // which lets the round-trip test tell the two apart.
  std::optional<std::vector<std::string>> integrations;
  // payload and extra hold any JSON value. extra, also omit_absent, is left out of the written
  // text when null, as the write test shows, while payload is always written.
  nlohmann::json payload;
  nlohmann::json extra;
  std::map<std::string, std::int32_t> counts;
  std::uint64_t read_tokens = 0;
  // Left out when nullopt; otherwise written under costUsdMicros.
  std::optional<std::uint64_t> cost;
  // Each pair is written as a two-element array, such as [["h","v"]].
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Span> spans;
  double ratio = 0;
  bool operator==(const Rich&) const = default;
};

struct Strict {
  std::string name;
  bool operator==(const Strict&) const = default;
};

// Keeps the members it does not name.
struct Open {
  std::string token;
  std::optional<std::uint64_t> expires_in;
  // Takes the members that no field names. Record<Open> points rest at it, and writing puts those
  // members, sorted, after the named ones.
  nlohmann::json rest;
  bool operator==(const Open&) const = default;
};

struct NoArray {
  // An int8_t, so it holds -128 to 127.
  std::int8_t x = 0;
  bool operator==(const NoArray&) const = default;
};

// Adjacently tagged frames.
struct Token {
  std::string text;
  std::optional<std::string> gateway_kind;
  bool operator==(const Token&) const = default;
};
struct Cache {
  std::uint64_t read_tokens = 0, write_tokens = 0;
  double ratio = 0;
  bool operator==(const Cache&) const = default;
};
// No fields: inside a Frame it is written as {} under "data".
struct Done {
  bool operator==(const Done&) const = default;
};
using Frame = std::variant<Token, Cache, Done>;

// Internally tagged messages.
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Cancel {
  std::string request_id;
  bool operator==(const Cancel&) const = default;
};
struct Request {
  std::string request_id;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool operator==(const Request&) const = default;
};
using Message = std::variant<Ping, Cancel, Request>;

}  // namespace corvanelle::json::testing

namespace corvanelle::json {

template <>
struct Record<testing::ButtonRect> {
  using T = testing::ButtonRect;
  static constexpr std::string_view name = "ButtonRect";
  static constexpr auto fields = std::make_tuple(field("right", &T::right), field("top", &T::top),
                                                 field("width", &T::width), field("height", &T::height));
};

template <>
struct Enum<testing::Kind3> {
  using T = testing::Kind3;
  static constexpr std::string_view name = "Kind3";
  static constexpr std::array<std::pair<std::string_view, T>, 3> values{
      {{"person", T::person}, {"email", T::email}, {"credit_card", T::credit_card}}};
};

template <>
struct Record<testing::Span> {
  using T = testing::Span;
  static constexpr std::string_view name = "Span";
  static constexpr auto fields =
      std::make_tuple(field("start", &T::start), field("end", &T::end), field("kind", &T::kind));
};

template <>
struct Record<testing::Rich> {
  using T = testing::Rich;
  static constexpr std::string_view name = "Rich";
  // Written in this order whatever order the text had, under the listed names, such as authorKind
  // for author_kind and readTokens for read_tokens.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("label", &T::label), field("authorKind", &T::author_kind).defaulted(),
      field("tag", &T::tag).defaulted(&testing::fallback_label), field("tools", &T::tools).defaulted(),
      field("integrations", &T::integrations).omit_absent(), field("payload", &T::payload).defaulted(),
      field("extra", &T::extra).defaulted().omit_absent(), field("counts", &T::counts).defaulted(),
      field("readTokens", &T::read_tokens).alias("read_tokens").defaulted(),
      field("costUsdMicros", &T::cost).alias("cost_usd_micros").defaulted().omit_absent(),
      field("headers", &T::headers).defaulted(), field("spans", &T::spans).defaulted(),
      field("ratio", &T::ratio).defaulted());
};

template <>
struct Record<testing::Strict> {
  static constexpr std::string_view name = "Strict";
  // Strict differs from the other records only in setting deny_unknown.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(field("name", &testing::Strict::name));
};

template <>
struct Record<testing::Open> {
  using T = testing::Open;
  static constexpr std::string_view name = "Open";
  // Names the member that collects unnamed members; the key "access_token" fills token.
  static constexpr auto rest = &T::rest;
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::token), field("expires_in", &T::expires_in).omit_absent());
};

template <>
struct Record<testing::NoArray> {
  static constexpr std::string_view name = "NoArray";
  // NoArray is the only record here that sets array_form, and it sets it to false.
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(field("x", &testing::NoArray::x));
};

template <>
struct Record<testing::Token> {
  using T = testing::Token;
  static constexpr std::string_view name = "Token";
  static constexpr auto fields = std::make_tuple(field("text", &T::text), field("gatewayKind", &T::gateway_kind));
};
template <>
struct Record<testing::Cache> {
  using T = testing::Cache;
  static constexpr std::string_view name = "Cache";
  static constexpr auto fields =
      std::make_tuple(field("readTokens", &T::read_tokens).alias("read_tokens"),
                      field("writeTokens", &T::write_tokens).alias("write_tokens"), field("ratio", &T::ratio));
};
template <>
struct Record<testing::Done> {
  static constexpr std::string_view name = "Done";
  // An empty tuple: a record with no fields.
  static constexpr auto fields = std::make_tuple();
};
// Adjacently tagged: the tag goes under "kind" and the record under "data", as in
// {"kind":"token","data":{...}}. The first string of each alt is its tag value.
template <>
struct Union<testing::Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr auto alternatives = std::make_tuple(
      alt<testing::Token>("token", "Token"), alt<testing::Cache>("cache", "Cache"), alt<testing::Done>("done", "Done"));
};

template <>
struct Record<testing::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<testing::Cancel> {
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::make_tuple(field("requestId", &testing::Cancel::request_id));
};
template <>
struct Record<testing::Request> {
  using T = testing::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::make_tuple(field("requestId", &T::request_id),
                                                 field("headers", &T::headers).defaulted(), field("body", &T::body));
};
// Internally tagged: the record's fields sit beside "type", so a Request writes as
// {"type":"http_request","requestId":...}. This union names no content key.
template <>
struct Union<testing::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::make_tuple(alt<testing::Ping>("ping"), alt<testing::Cancel>("cancel"),
                                                       alt<testing::Request>("http_request"));
};

}  // namespace corvanelle::json
