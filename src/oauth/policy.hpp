// Which addresses the sign-in may reach. `is_acceptable_auth_server` judges an authorization server (or a
// document to fetch) that a local server advertises, from the two URLs alone: the server's own host, the
// loopback address and, on private IPv4 networks, hosts in the server's /16; never cloud metadata names or
// special-purpose addresses. `check_fetch_url` and `allow_connect_address` guard every fetch of a sign-in:
// the first on the URL's text before anything is sent, the second on each address a name resolved to, as
// the connection is made.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "url/url.hpp"

namespace corvanelle::oauth {

// Trailing dots removed, ASCII lower-cased, surrounding brackets removed.
std::string normalize_host(std::string_view host);

bool is_refused_ipv4(const boost::asio::ip::address_v4& a);
// ::, ff00::/8, fc00::/7, fe80::/10, and an IPv4-mapped address whose IPv4 part is refused.
bool is_refused_ipv6(const boost::asio::ip::address_v6& a);
// "metadata", "instance-data" and the cloud instance-metadata host name (a normalised host).
bool is_refused_host_name(std::string_view normalized_host);

bool is_acceptable_auth_server(const url::Url& server_url, const url::Url& candidate_url);

// True for "localhost" (and names under it), 127.0.0.0/8 and ::1 (a URL host as serialised).
bool is_loopback_host(std::string_view host);

// Before a fetch of the sign-in: http or https with a host; no refused name or refused literal address;
// https unless the host is loopback or the address policy accepts it for this server. The error names
// the URL's host only (never its path or query).
[[nodiscard]] std::expected<void, std::string> check_fetch_url(const url::Url& server_url, const url::Url& target);

// At connect time: false for every refused address class (a dotted IPv4 or bare IPv6 text; anything that
// does not parse is refused).
bool allow_connect_address(std::string_view address);

}  // namespace corvanelle::oauth
