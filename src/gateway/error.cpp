/*
 * Turns a GatewayError into the front end's JSON object or into one line of text, and checks the
 * decoded upload metadata header. decode_upload_meta_header runs the lenient percent_decode first
 * and then a UTF-8 scan of its own, so the scan sees the decoded bytes. The scan reports where
 * decoding first fails.
 */
#include "gateway/error.hpp"

#include <optional>

#include <fmt/format.h>

#include "http_syntax/http_syntax.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::gateway {
namespace {
// Merges the given lambdas into one callable with all their operator() overloads visible, so
// std::visit can pick the one that matches the alternative the variant holds.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets overloaded{...} take its base types from the lambdas passed to it.
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 16 has no aggregate deduction

// Where the first invalid UTF-8 sequence starts, described as the standard decoder of the service's
// tooling does: "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte sequence from
// index I" when the text ends inside a character that had begun well.
std::optional<std::string> utf8_error(std::string_view s) {
  // Moves forward one decoded character at a time and stops at the first bad sequence; a text that
  // is valid throughout leaves the loop and gives no error.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = runtime::decode_utf8_at(s, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    const bool started_well = lead >= 0xC2 && lead <= 0xF4;
    // A valid lead byte whose reported sequence reaches exactly the end of the text is treated as
    // a truncated character rather than a wrong one.
    if (started_well && i + d.length == s.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json to_json(const GatewayError& error) {
  return std::visit(overloaded{
                        [](const NotInitialized&) { return nlohmann::json{{"kind", "not_initialized"}}; },
                        [](const Network& e) { return nlohmann::json{{"kind", "network"}, {"message", e.message}}; },
                        [](const Http& e) {
                          return nlohmann::json{{"body", e.body}, {"kind", "http"}, {"status", e.status}};
                        },
                        [](const Serialization& e) {
                          return nlohmann::json{{"kind", "serialization"}, {"message", e.message}};
                        },
                        [](const InvalidArgument& e) {
                          return nlohmann::json{{"kind", "invalid_argument"}, {"message", e.message}};
                        },
                    },
                    error);
}

std::string display(const GatewayError& error) {
  return std::visit(overloaded{
                        [](const NotInitialized&) {
                          return std::string("gateway not initialized \xE2\x80\x94 call gateway_init first");
                        },
                        [](const Network& e) { return fmt::format("network error: {}", e.message); },
                        [](const Http& e) { return fmt::format("http {}: {}", e.status, e.body); },
                        [](const Serialization& e) { return fmt::format("serialization: {}", e.message); },
                        [](const InvalidArgument& e) { return fmt::format("invalid argument: {}", e.message); },
                    },
                    error);
}

std::expected<std::string, GatewayError> decode_upload_meta_header(std::string_view value) {
  std::string out = http_syntax::percent_decode(value);
  // Bytes that escapes produce, such as those from %FF, are only checked here, so a header of
  // visible ASCII can still fail as InvalidArgument.
  if (auto bad = utf8_error(out)) {
    return std::unexpected(InvalidArgument{fmt::format("upload metadata not valid UTF-8: {}", *bad)});
  }
  return out;
}

}  // namespace corvanelle::gateway
