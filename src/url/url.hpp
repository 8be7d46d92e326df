// URL parsing as browsers do it (the WHATWG URL Standard's basic URL parser), with or without a base URL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanelle::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised: lower-case ASCII domain, dotted IPv4, "[v6]", or the percent-encoded opaque host of a
  // non-special URL. Empty for a file URL without a host; absent for URLs such as "mailto:x".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  // The serialised path: "/" before each segment ("" when there is none, "/" for one empty segment), or the
  // opaque path of a URL such as mailto:.
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque_path = false;

  bool special() const;
  // The port, or the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised URL (href).
  std::string href() const;
  // The serialised origin: "scheme://host[:port]" for http(s), ws(s) and ftp (and a blob: URL of one of those),
  // "null" for every other URL.
  std::string origin() const;
};

// Parses `input` as an absolute URL, or as a reference resolved against `base`. The error is a short
// description ("relative URL without a base", "invalid port number", "empty host", "invalid domain
// character", "invalid IPv4 address", "invalid IPv6 address", "invalid international domain name").
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
[[nodiscard]] inline std::expected<Url, std::string> parse(std::string_view input, const Url& base) {
  return parse(input, &base);
}

std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded form of one name or value: ASCII letters, digits and "*-._" kept,
// a space as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}  // namespace corvanelle::url
