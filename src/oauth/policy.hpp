// Which addresses the sign-in may reach. `is_acceptable_auth_server` judges an authorization server (or a
// document to fetch) that a local server advertises, from the two URLs alone: the server's own host, the
// loopback address and, on private IPv4 networks, hosts in the server's /16; never cloud metadata names or
// special-purpose addresses. `check_fetch_url` and `allow_connect_address` guard every fetch of a sign-in:
// the first on the URL's text before anything is sent, the second on each address a name resolved to, as
// the connection is made. Both judge an address by the one own-network rule of `is_address_admitted`, so a
// name reaches no address that the same address written in the URL could not.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "url/url.hpp"

namespace corvanelle::oauth {

// Trailing dots removed, ASCII lower-cased, surrounding brackets removed.
std::string normalize_host(std::string_view host);

// 0.0.0.0/8, 100.64.0.0/10 (shared address space: cloud metadata lives there too), 169.254.0.0/16,
// 224.0.0.0/4, 255.255.255.255 and the documentation ranges.
bool is_refused_ipv4(const boost::asio::ip::address_v4& a);
// ::, ff00::/8, fc00::/7, fe80::/10, and an address that carries a refused IPv4 address: IPv4-mapped, NAT64
// (64:ff9b::/96, and 64:ff9b:1::/48 in its /96 form: any other form of it is refused) or 6to4 (2002::/16).
bool is_refused_ipv6(const boost::asio::ip::address_v6& a);
// "metadata", "instance-data" and the cloud instance-metadata host name (a normalised host).
bool is_refused_host_name(std::string_view normalized_host);

bool is_acceptable_auth_server(const url::Url& server_url, const url::Url& candidate_url);

// The own-network rule for an address the sign-in would reach for this server: no refused class; loopback
// only for a server on this machine (`net::is_loopback_host` with every spelling); a private IPv4 address only
// on the server's own /16 (its host a private IPv4 address); any other address. An IPv6 address that carries
// an IPv4 address (mapped, NAT64, 6to4) is judged as that IPv4 address.
bool is_address_admitted(const url::Url& server_url, const boost::asio::ip::address& address);

// Before a fetch of the sign-in: http or https with a host; no refused name or refused literal address;
// https unless the host is loopback or the address policy accepts it for this server; a literal address
// admitted by `is_address_admitted`. The error names the URL's host only (never its path or query).
[[nodiscard]] std::expected<void, std::string> check_fetch_url(const url::Url& server_url, const url::Url& target);

// At connect time: false for every refused address class (a dotted IPv4 or bare IPv6 text; anything that
// does not parse is refused).
bool allow_connect_address(std::string_view address);

// At connect time, for a request of the sign-in for `server_url` to `host` (the request URL's host) that
// resolved to `address`: a refused class never; the server's own host wherever its name leads; any other
// host only where `is_address_admitted` lets its address be written.
bool allow_connect_address(const url::Url& server_url, std::string_view host, std::string_view address);

}  // namespace corvanelle::oauth
