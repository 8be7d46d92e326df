// Small text checks shared by the transports.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace corvanelle::mcp::detail {

// Only tab and visible ASCII: a header value that can be shown or stored as it is.
inline bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The WWW-Authenticate value of a 401, when the server sent a printable one.
inline std::optional<std::string> challenge_of(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "www-authenticate");
  if (!value || !printable(*value)) return std::nullopt;
  return std::string(*value);
}

// The Content-Type value lower-cased; empty when absent or not printable.
inline std::string content_type_of(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value || !printable(*value)) return {};
  return ascii_lower(*value);
}

}  // namespace corvanelle::mcp::detail
