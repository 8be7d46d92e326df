/*
 * Parses and writes JSON-RPC 2.0 messages. read_value builds an nlohmann::json tree from the
 * TextSource cursor, refusing repeated members and nesting past the depth budget. read_object then
 * sorts that tree into a request, notification, response or error response. read_message takes
 * exactly one message, while read_messages also takes a non-empty array and keeps each element's
 * own slice of text. write_message emits the members by hand in a fixed order, and id_text serves
 * both directions.
 */
#include "mcp/jsonrpc.hpp"

#include <fmt/core.h>

#include "json/describe.hpp"
#include "json/write.hpp"

namespace corvanelle::mcp {
namespace {

using json::Kind;
using json::ReadError;
using json::TextSource;

std::unexpected<ReadError> fail(ReadError e) { return std::unexpected(std::move(e)); }

// Any JSON value; an object with a member given twice, or nesting deeper than `depth_left`, is refused.
std::expected<nlohmann::json, ReadError> read_value(TextSource& s, int depth_left) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  // Only objects and arrays spend the depth budget. With depth_left 1 the message object itself is
  // read, but any object or array inside its members meets 0 and is refused; scalars need no
  // budget.
  if (*kind == Kind::object || *kind == Kind::array) {
    if (depth_left <= 0) return fail(s.peek_error("recursion limit exceeded"));
  }
  if (*kind == Kind::object) {
    auto frame = s.enter_object();
    if (!frame) return fail(frame.error());
    nlohmann::json out = nlohmann::json::object();
    for (;;) {
      auto key = s.next_key(*frame);
      if (!key) return fail(key.error());
      if (!*key) break;
      if (auto colon = s.begin_value(); !colon) return fail(colon.error());
      // Each key is compared with the members already kept, so a second occurrence of a name fails
      // at once. Without this check, emplace would leave the first value in place and silently
      // drop the second.
      if (out.contains(**key)) return fail(s.error(json::duplicate_field(**key)));
      auto v = read_value(s, depth_left - 1);
      if (!v) return v;
      out.emplace(std::move(**key), std::move(*v));
    }
    if (auto r = s.leave_object(*frame); !r) return fail(r.error());
    return out;
  }
  if (*kind == Kind::array) {
    auto frame = s.enter_array();
    if (!frame) return fail(frame.error());
    nlohmann::json out = nlohmann::json::array();
    for (;;) {
      auto more = s.next_element(*frame);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto v = read_value(s, depth_left - 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    if (auto r = s.leave_array(*frame); !r) return fail(r.error());
    return out;
  }
  return s.read_any();
}

// Only integer and string ids are kept. nlohmann stores non-negative integers as unsigned, so
// values above INT64_MAX (9223372036854775808 and up) are refused instead of wrapping. A
// fractional number, boolean, array or object is a type error.
std::expected<RequestId, std::string> id_of(const nlohmann::json& v) {
  if (v.is_string()) return RequestId{v.get<std::string>()};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(std::string("request id out of range"));
    return RequestId{static_cast<std::int64_t>(u)};
  }
  if (v.is_number_integer()) return RequestId{v.get<std::int64_t>()};
  return std::unexpected(json::invalid_type(json::describe(v), "an integer or a string as request id"));
}

// The members of one message object, read at the cursor (which stands on the object).
std::expected<Message, ReadError> read_object(TextSource& s, int depth) {
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::object) return fail(s.invalid_type("a JSON-RPC message object"));
  auto value = read_value(s, depth);
  if (!value) return fail(value.error());
  const nlohmann::json& o = *value;
  auto bad = [&](std::string message) { return fail(s.error(std::move(message))); };

  auto version = o.find("jsonrpc");
  if (version == o.end()) return bad(json::missing_field("jsonrpc"));
  if (!version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return bad(json::invalid_value(json::describe(*version), "\"2.0\""));

  // An id member that holds null is tracked apart from a missing id: requests and results refuse
  // it, while an error response takes it as no id.
  std::optional<RequestId> id;
  bool id_null = false;
  if (auto it = o.find("id"); it != o.end()) {
    if (it->is_null()) {
      id_null = true;
    } else {
      auto parsed = id_of(*it);
      if (!parsed) return bad(parsed.error());
      id = std::move(*parsed);
    }
  }
  auto params_of = [&]() -> std::expected<std::optional<nlohmann::json>, std::string> {
    auto it = o.find("params");
    // Absent and null params both mean none. A string, number or boolean is refused, because
    // params must be an object or an array.
    if (it == o.end() || it->is_null()) return std::optional<nlohmann::json>{};
    if (!it->is_object() && !it->is_array()) return std::unexpected(json::invalid_type(json::describe(*it), "params as an object or an array"));
    return std::optional<nlohmann::json>(*it);
  };

  const auto method = o.find("method");
  const auto result = o.find("result");
  const auto error = o.find("error");
  // A method member makes the message a request or a notification, whatever else it holds. With an
  // id it is a request; without one, as in {"jsonrpc":"2.0","method":"ping"}, it is a
  // notification.
  if (method != o.end()) {
    if (!method->is_string()) return bad(json::invalid_type(json::describe(*method), "a string as method"));
    if (result != o.end() || error != o.end()) return bad("a request cannot carry a result or an error");
    auto params = params_of();
    if (!params) return bad(params.error());
    if (id_null) return bad("a request id cannot be null");
    if (id) return Message{Request{std::move(*id), method->get<std::string>(), std::move(*params)}};
    return Message{Notification{method->get<std::string>(), std::move(*params)}};
  }
  // Without a method the message is a reply, and it must hold exactly one of result and error.
  if (result != o.end() && error != o.end()) return bad("a response cannot carry both a result and an error");
  if (result != o.end()) {
    // A result needs a non-null id, and the error text tells a null id apart from a missing one.
    if (!id) return bad(id_null ? "a response id cannot be null" : json::missing_field("id"));
    return Message{Response{std::move(*id), *result}};
  }
  if (error != o.end()) {
    if (!error->is_object()) return bad(json::invalid_type(json::describe(*error), "an error object"));
    ErrorObject e;
    auto code = error->find("code");
    if (code == error->end()) return bad(json::missing_field("code"));
    if (!code->is_number_integer()) return bad(json::invalid_type(json::describe(*code), "an integer as error code"));
    // is_number_integer is also true for unsigned numbers, so an unsigned code above INT64_MAX is
    // refused here, before get<std::int64_t> would wrap it.
    if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return bad("error code out of range");
    e.code = code->get<std::int64_t>();
    auto message = error->find("message");
    if (message == error->end()) return bad(json::missing_field("message"));
    if (!message->is_string()) return bad(json::invalid_type(json::describe(*message), "a string as error message"));
    e.message = message->get<std::string>();
    if (auto data = error->find("data"); data != error->end() && !data->is_null()) e.data = *data;
    // An absent id and a null id both end up as no id here. data is kept only when it is present
    // and not null.
    return Message{ErrorResponse{std::move(id), std::move(e)}};
  }
  return bad("not a JSON-RPC message: no method, result or error");
}

// Strips JSON white space (space, tab, CR, LF) from both ends; text made only of white space gives
// an empty view.
std::string_view trim(std::string_view text) {
  const auto ws = std::string_view(" \t\r\n");
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

std::expected<void, ReadError> check_size(std::string_view text, const ReadLimits& limits) {
  if (text.size() > limits.max_bytes)
    return fail(ReadError{fmt::format("message too large: {} bytes (limit {})", text.size(), limits.max_bytes)});
  return {};
}

}  // namespace

std::string id_text(const RequestId& id) {
  std::string out;
  if (auto* n = std::get_if<std::int64_t>(&id.value))
    out = std::to_string(*n);
  else
    json::write_string(out, std::get<std::string>(id.value));
  return out;
}

std::expected<Incoming, ReadError> read_message(std::string_view text, const ReadLimits& limits) {
  if (auto ok = check_size(text, limits); !ok) return fail(ok.error());
  TextSource s(text);
  auto message = read_object(s, limits.max_depth);
  if (!message) return fail(message.error());
  if (auto end = s.finish(); !end) return fail(end.error());
  // The kept text is the input with only its surrounding white space removed.
  return Incoming{std::move(*message), std::string(trim(text))};
}

std::expected<std::vector<Incoming>, ReadError> read_messages(std::string_view text, const ReadLimits& limits) {
  if (auto ok = check_size(text, limits); !ok) return fail(ok.error());
  TextSource s(text);
  auto kind = s.peek();
  if (!kind) return fail(kind.error());
  std::vector<Incoming> out;
  // A body that is not an array is parsed again from its start as one message, which gives a batch
  // of one.
  if (*kind != Kind::array) {
    auto one = read_message(text, limits);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
    return out;
  }
  auto frame = s.enter_array();
  if (!frame) return fail(frame.error());
  for (;;) {
    auto more = s.next_element(*frame);
    if (!more) return fail(more.error());
    if (!*more) break;
    const auto start = s.offset();
    // The batch array counts as one level, so each message gets max_depth - 1. With the default of
    // 64, a message inside a batch may nest one level less than it could on its own.
    auto message = read_object(s, limits.max_depth - 1);
    if (!message) return fail(message.error());
    out.push_back(Incoming{std::move(*message), std::string(text.substr(start, s.offset() - start))});
  }
  if (auto r = s.leave_array(*frame); !r) return fail(r.error());
  if (auto end = s.finish(); !end) return fail(end.error());
  // An empty array "[]" is well-formed JSON but is refused as a batch, and only after the whole
  // text has been read to its end.
  if (out.empty()) return fail(ReadError{"empty batch"});
  return out;
}

// Members are written in a fixed order starting with jsonrpc. Method names, string ids and error
// messages go through json::write_string, and params, results and data go through
// json::write_value.
std::string write_message(const Message& message) {
  std::string out = R"({"jsonrpc":"2.0")";
  auto params = [&](const std::optional<nlohmann::json>& p) {
    if (!p) return;
    out += R"(,"params":)";
    json::write_value(out, *p);
  };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Request>) {
          out += R"(,"id":)" + id_text(m.id) + R"(,"method":)";
          json::write_string(out, m.method);
          params(m.params);
        } else if constexpr (std::is_same_v<M, Notification>) {
          out += R"(,"method":)";
          json::write_string(out, m.method);
          params(m.params);
        } else if constexpr (std::is_same_v<M, Response>) {
          out += R"(,"id":)" + id_text(m.id) + R"(,"result":)";
          json::write_value(out, m.result);
        } else {
          // An error response without an id is written with "id":null, which read_object reads
          // back as no id.
          out += R"(,"id":)" + (m.id ? id_text(*m.id) : std::string("null")) + R"(,"error":{"code":)" +
                 std::to_string(m.error.code) + R"(,"message":)";
          json::write_string(out, m.error.message);
          if (m.error.data) {
            out += R"(,"data":)";
            json::write_value(out, *m.error.data);
          }
          out += "}";
        }
      },
      message);
  out += "}";
  return out;
}

// The pointer points into `message` and stays valid only while `message` does. Requests,
// notifications and error responses without an id give null.
const RequestId* answered_id(const Message& message) {
  if (auto* r = std::get_if<Response>(&message)) return &r->id;
  if (auto* e = std::get_if<ErrorResponse>(&message)) return e->id ? &*e->id : nullptr;
  return nullptr;
}

}  // namespace corvanelle::mcp
