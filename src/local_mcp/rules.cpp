/*
 * Checks header names against fixed reserved names and prefixes, and normalises URL paths by
 * splitting them on '/'.
 */
#include "local_mcp/rules.hpp"

#include <array>

#include "http_syntax/http_syntax.hpp"

namespace corvanelle::local_mcp {

namespace {

constexpr std::array<std::string_view, 10> reserved_names{
    "te",         "host",           "upgrade",           "trailer",           "connection",
    "keep-alive", "authorization", "content-length",   "transfer-encoding", "proxy-authorization"};
constexpr std::array<std::string_view, 4> reserved_prefixes{"cf-", "x-internal-", "x-forwarded-", "x-corvanelle-"};

}  // namespace

bool is_reserved_header(std::string_view name) {
  const std::string lower = http_syntax::ascii_lower(name);
  for (auto n : reserved_names)
    if (lower == n) return true;
  for (auto p : reserved_prefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

std::string normalize_url_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // The <= lets the loop take the last segment after the final '/': "/a/./b/../c/" yields "", "a",
  // ".", "b", "..", "c", "" and so "/a/b/c".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != "." && segment != "..") {
      out.push_back('/');
      out.append(segment);
    }
    start = end + 1;
  }
  // An empty path, or one made only of "", "." and ".." segments, gives "/".
  return out.empty() ? "/" : out;
}

}  // namespace corvanelle::local_mcp
