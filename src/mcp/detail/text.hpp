// Small text checks shared by the transports.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http_syntax/http_syntax.hpp"
#include "net/http.hpp"

namespace corvanelle::mcp::detail {

// The text with every control character but tab and line feed (C0, DEL, and C1: U+0080 to U+009F) replaced by
// U+FFFD. Names and descriptions that a server sends are stored and shown; what they hold must not steer a
// terminal, a log or the page. Other bytes are kept as they are.
inline std::string without_controls(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += replacement;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F in UTF-8
      out += replacement;
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The WWW-Authenticate value of a 401, when the server sent a printable one.
inline std::optional<std::string> challenge_of(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "www-authenticate");
  if (!value || !http_syntax::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// The Content-Type value lower-cased; empty when absent or not printable.
inline std::string content_type_of(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value || !http_syntax::is_visible_ascii(*value)) return {};
  return http_syntax::ascii_lower(*value);
}

}  // namespace corvanelle::mcp::detail
