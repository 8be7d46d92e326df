#include "fw/url.hpp"

#include <array>
#include <string>

namespace corvanelle::fw {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::expected<std::string, std::string> url_scheme(std::string_view url) {
  // The text is launched as given, so it must be the text a URL parser would read: no leading or trailing
  // white space, no control byte, no space or tab or line break inside.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected("white space or a control character in the URL");
  if (url.empty() || !alpha(url[0])) return std::unexpected("relative URL without a base");
  std::size_t i = 1;
  while (i < url.size() && (alpha(url[i]) || digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (i >= url.size() || url[i] != ':') return std::unexpected("relative URL without a base");
  std::string scheme;
  for (char c : url.substr(0, i)) scheme.push_back(lower(c));
  auto rest = url.substr(i + 1);
  if (scheme == "http" || scheme == "https") {
    // Special schemes need a host: "https:" or "https:///x" have none.
    auto r = rest;
    while (!r.empty() && (r[0] == '/' || r[0] == '\\')) r.remove_prefix(1);
    auto host_end = r.find_first_of("/\\?#");
    auto authority = r.substr(0, host_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto host = authority;
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    if (host.empty()) return std::unexpected("empty host");
    if (!authority.starts_with('[')) {
      if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        for (char c : port)
          if (!digit(c)) return std::unexpected("invalid port number");
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
          return std::unexpected("invalid port number");
      }
    }
  }
  return scheme;
}

bool external_scheme_allowed(std::string_view lower_scheme) {
  constexpr std::array<std::string_view, 4> allowed = {"http", "https", "mailto", "tel"};
  for (auto a : allowed)
    if (lower_scheme == a) return true;
  return false;
}

}  // namespace corvanelle::fw
