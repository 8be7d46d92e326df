// Compile-time checks of the deployment's values, so a bad build setting fails the build instead of
// producing a broken policy or URL.
#pragma once

#include <string_view>

namespace corvanelle::config::detail {

// A DNS host name: dot-separated labels of letters, digits and hyphens, no label empty or over 63.
constexpr bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

constexpr bool is_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// MAJOR.MINOR.PATCH without pre-release or build parts.
constexpr bool is_plain_semver(std::string_view v) {
  std::size_t a = v.find('.');
  if (a == std::string_view::npos) return false;
  std::size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return is_number(v.substr(0, a)) && is_number(v.substr(a + 1, b - a - 1)) && is_number(v.substr(b + 1));
}

}  // namespace corvanelle::config::detail
