// URL parsing as browsers do it (the WHATWG URL Standard), for absolute URLs without a base.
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
  std::optional<std::string> host;  // serialised: lower-case ASCII domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;      // serialised path ("/a/b"), or the opaque path of a URL such as mailto:
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque_path = false;

  bool special() const;
  // The port, or the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised URL (href).
  std::string href() const;
  // scheme://host[:port], the URL's origin for http(s)/ws(s).
  std::string origin() const;
};

// Parses `input` as an absolute URL. The error is a short description ("relative URL without a base",
// "invalid port number", "empty host", "invalid domain character", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name").
std::expected<Url, std::string> parse(std::string_view input);

std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded form of one name or value: ASCII letters, digits and "*-._" kept,
// a space as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}  // namespace corvanelle::url
