/*
 * Decides which hosts and addresses a sign-in may reach by parsing IP literals, classifying them
 * and comparing normalised hosts with the server's own. The helpers parse text into addresses,
 * detect private IPv4 ranges and pull an embedded IPv4 address out of mapped, NAT64 and 6to4 IPv6
 * forms, so each IPv6 spelling is judged as the IPv4 address it reaches. is_address_admitted is
 * the one own-network rule shared by check_fetch_url and the connect-time allow_connect_address.
 * is_acceptable_auth_server recurses once on an IPv4-mapped candidate, with its host rewritten to
 * dotted form.
 */
#include "oauth/policy.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "http_syntax/http_syntax.hpp"
#include "net/loopback.hpp"

namespace corvanelle::oauth {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  // make_address with an error_code reports bad text instead of throwing, so any host name, such
  // as "example", simply yields nullopt.
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool is_private_ipv4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::optional<ip::address_v4> mapped_v4(const ip::address_v6& a) {
  if (!a.is_v4_mapped()) return std::nullopt;
  return ip::make_address_v4(ip::v4_mapped, a);
}

bool all_zero(const ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// 64:ff9b:1::/48, the local-use NAT64 prefix: the translator chooses where in it the IPv4 address sits.
bool is_local_use_nat64(const ip::address_v6::bytes_type& b) {
  return b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01;
}

// The IPv4 address that an IPv6 address reaches: IPv4-mapped, NAT64 (64:ff9b::/96, and 64:ff9b:1::/48 in its
// /96 form) in the last 32 bits, 6to4 (2002::/16) in bits 16 to 47.
std::optional<ip::address_v4> embedded_ipv4(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  const auto at = [&b](std::size_t i) {
    return ip::address_v4(ip::address_v4::bytes_type{b[i], b[i + 1], b[i + 2], b[i + 3]});
  };
  if (a.is_v4_mapped()) return at(12);
  // The well-known prefix needs bytes 4 to 11 to be zero. The local-use /48 needs only bytes 6 to
  // 11 to be zero, since its first six bytes are the prefix itself.
  const bool well_known_nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12);
  if (well_known_nat64 || (is_local_use_nat64(b) && all_zero(b, 6, 12))) return at(12);
  if (b[0] == 0x20 && b[1] == 0x02) return at(2);
  return std::nullopt;
}

bool is_refused_address(const ip::address& a) {
  return a.is_v4() ? is_refused_ipv4(a.to_v4()) : is_refused_ipv6(a.to_v6());
}

// A private IPv4 address in the /16 of a server whose (normalised) host is a private IPv4 address.
bool on_servers_private_network(std::string_view server_host, const ip::address_v4& a) {
  if (!is_private_ipv4(a)) return false;
  const auto server_ip = parse_ip(server_host);
  if (!server_ip || !server_ip->is_v4() || !is_private_ipv4(server_ip->to_v4())) return false;
  const auto s = server_ip->to_v4().to_bytes();
  const auto c = a.to_bytes();
  return s[0] == c[0] && s[1] == c[1];
}

// A server (or a fetch) on this machine: every loopback spelling of a normalised host.
bool is_loopback_host(std::string_view normalized_host) {
  return net::is_loopback_host(normalized_host, net::LoopbackNames::every_spelling);
}

std::unexpected<std::string> refusing_address(std::string_view host) {
  return std::unexpected(fmt::format("refusing the address {}", host));
}

}  // namespace

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(http_syntax::ascii_lower(c));
  std::size_t start = 0;
  while (start < out.size() && out[start] == '[') ++start;
  std::size_t end = out.size();
  while (end > start && out[end - 1] == ']') --end;
  return out.substr(start, end - start);
}

bool is_refused_ipv4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0) return true;                                    // this network
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;           // shared address space
  if (b[0] >= 224 && b[0] <= 239) return true;                   // multicast
  if (a == ip::address_v4::broadcast()) return true;             // broadcast
  if (b[0] == 169 && b[1] == 254) return true;                   // link-local
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return true;        // documentation
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return true;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return true;
  return false;
}

bool is_refused_ipv6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return true;
  if (b[0] == 0xFF) return true;                   // multicast
  if ((b[0] & 0xFE) == 0xFC) return true;          // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if (auto v4 = embedded_ipv4(a)) return is_refused_ipv4(*v4);
  return is_local_use_nat64(b);  // not in its /96 form: where its IPv4 address sits is not known here
}

bool is_refused_host_name(std::string_view h) {
  return h == "metadata" || h == "instance-data" || h == "metadata.google.internal";
}

bool is_acceptable_auth_server(const url::Url& server_url, const url::Url& candidate_url) {
  if (candidate_url.scheme != "http" && candidate_url.scheme != "https") return false;
  if (!server_url.host || !candidate_url.host) return false;
  const std::string server_host = normalize_host(*server_url.host);
  const std::string candidate_host = normalize_host(*candidate_url.host);
  if (is_refused_host_name(candidate_host)) return false;
  const auto candidate_ip = parse_ip(candidate_host);
  // A name that is not an IP literal is acceptable only when it equals the server's normalised
  // host, so "AUTH.example." matches a server at "auth.example".
  if (!candidate_ip) return candidate_host == server_host;
  if (candidate_ip->is_v4()) {
    const auto v4 = candidate_ip->to_v4();
    if (is_refused_ipv4(v4)) return false;
    // Any 127/8 address is accepted whatever the server is, while a private address needs the
    // server's /16.
    if (v4.to_bytes()[0] == 127) return true;
    if (candidate_host == server_host) return true;
    return on_servers_private_network(server_host, v4);
  }
  const auto v6 = candidate_ip->to_v6();
  if (is_refused_ipv6(v6)) return false;
  if (auto v4 = mapped_v4(v6)) {
    url::Url judged = candidate_url;
    judged.host = v4->to_string();
    return is_acceptable_auth_server(server_url, judged);
  }
  if (candidate_host == server_host) return true;
  // Any other IPv6 literal passes only as the server's own host or as ::1.
  return v6.is_loopback();
}

bool is_address_admitted(const url::Url& server_url, const ip::address& address) {
  if (is_refused_address(address)) return false;
  const std::string server_host = server_url.host ? normalize_host(*server_url.host) : std::string();
  const auto v4 = address.is_v4() ? std::optional(address.to_v4()) : embedded_ipv4(address.to_v6());
  // An IPv6 address with no IPv4 address inside is admitted unless it is ::1, which needs a
  // loopback server host.
  if (!v4) return !address.to_v6().is_loopback() || is_loopback_host(server_host);
  if (v4->to_bytes()[0] == 127) return is_loopback_host(server_host);
  // A private IPv4 address is rejected whenever the server's host is a name or a public address,
  // because on_servers_private_network needs a private IPv4 literal for the server.
  if (is_private_ipv4(*v4)) return on_servers_private_network(server_host, *v4);
  return true;
}

std::expected<void, std::string> check_fetch_url(const url::Url& server_url, const url::Url& target) {
  if (target.scheme != "http" && target.scheme != "https") {
    return std::unexpected(fmt::format("refusing a `{}:` address", target.scheme));
  }
  if (!target.host || target.host->empty()) return std::unexpected(std::string("refusing an address without a host"));
  const std::string host = normalize_host(*target.host);
  if (is_refused_host_name(host)) return refusing_address(host);
  const auto literal = parse_ip(host);
  if (literal && is_refused_address(*literal)) return refusing_address(host);
  if (target.scheme == "http" && !is_loopback_host(host) && !is_acceptable_auth_server(server_url, target)) {
    return std::unexpected(fmt::format("refusing plain http to {} (https is required)", host));
  }
  // A literal that passed the http check still has to pass the own-network rule, and that rule
  // applies under https as well.
  if (literal && !is_address_admitted(server_url, *literal)) return refusing_address(host);
  return {};
}

bool allow_connect_address(std::string_view address) {
  const auto a = parse_ip(normalize_host(address));
  return a && !is_refused_address(*a);
}

bool allow_connect_address(const url::Url& server_url, std::string_view host, std::string_view address) {
  const auto a = parse_ip(normalize_host(address));
  if (!a || is_refused_address(*a)) return false;
  // The server's own name: the user chose to reach it wherever it leads.
  if (server_url.host && normalize_host(host) == normalize_host(*server_url.host)) return true;
  // Any other host name that resolved to a private address gets through only on the server's /16,
  // just as if that address had been written in the URL.
  return is_address_admitted(server_url, *a);
}

}  // namespace corvanelle::oauth
