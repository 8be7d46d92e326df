/*
 * Builds the ACL rejection text and the allow and deny permission names for application commands.
 * It also checks whether the opener may open a URL, by its scheme prefix alone.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace corvanelle::config {
namespace {

// Only underscores change: prefix "allow-" with "claude_auth_begin" gives
// "allow-claude-auth-begin".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

}  // namespace

std::string acl_error(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string allow_permission(std::string_view command) { return permission_name("allow-", command); }

std::string deny_permission(std::string_view command) { return permission_name("deny-", command); }

bool opener_url_allowed(std::string_view url) {
  // The scheme is compared without regard to letter case, as URL schemes are.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // A URL shorter than the prefix cannot match, and skipping it keeps url[i] in range.
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace corvanelle::config
