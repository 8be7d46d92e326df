#include "oauth/policy.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace corvanelle::oauth {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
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

}  // namespace

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::size_t start = 0;
  while (start < out.size() && out[start] == '[') ++start;
  std::size_t end = out.size();
  while (end > start && out[end - 1] == ']') --end;
  return out.substr(start, end - start);
}

bool is_refused_ipv4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0) return true;                                    // this network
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
  if (auto v4 = mapped_v4(a)) return is_refused_ipv4(*v4);
  return false;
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
  if (!candidate_ip) return candidate_host == server_host;
  if (candidate_ip->is_v4()) {
    const auto v4 = candidate_ip->to_v4();
    if (is_refused_ipv4(v4)) return false;
    if (v4.to_bytes()[0] == 127) return true;
    if (candidate_host == server_host) return true;
    if (!is_private_ipv4(v4)) return false;
    const auto server_ip = parse_ip(server_host);
    if (!server_ip || !server_ip->is_v4() || !is_private_ipv4(server_ip->to_v4())) return false;
    const auto s = server_ip->to_v4().to_bytes();
    const auto c = v4.to_bytes();
    return s[0] == c[0] && s[1] == c[1];
  }
  const auto v6 = candidate_ip->to_v6();
  if (is_refused_ipv6(v6)) return false;
  if (auto v4 = mapped_v4(v6)) {
    url::Url judged = candidate_url;
    judged.host = v4->to_string();
    return is_acceptable_auth_server(server_url, judged);
  }
  if (candidate_host == server_host) return true;
  return v6.is_loopback();
}

bool is_loopback_host(std::string_view host) {
  const std::string h = normalize_host(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  const auto a = parse_ip(h);
  if (!a) return false;
  if (a->is_v4()) return a->to_v4().to_bytes()[0] == 127;
  if (auto v4 = mapped_v4(a->to_v6())) return v4->to_bytes()[0] == 127;
  return a->to_v6().is_loopback();
}

std::expected<void, std::string> check_fetch_url(const url::Url& server_url, const url::Url& target) {
  if (target.scheme != "http" && target.scheme != "https") {
    return std::unexpected(fmt::format("refusing a `{}:` address", target.scheme));
  }
  if (!target.host || target.host->empty()) return std::unexpected(std::string("refusing an address without a host"));
  const std::string host = normalize_host(*target.host);
  if (is_refused_host_name(host)) return std::unexpected(fmt::format("refusing the address {}", host));
  if (const auto a = parse_ip(host)) {
    if (a->is_v4() ? is_refused_ipv4(a->to_v4()) : is_refused_ipv6(a->to_v6())) {
      return std::unexpected(fmt::format("refusing the address {}", host));
    }
  }
  if (target.scheme == "http" && !is_loopback_host(host) && !is_acceptable_auth_server(server_url, target)) {
    return std::unexpected(fmt::format("refusing plain http to {} (https is required)", host));
  }
  return {};
}

bool allow_connect_address(std::string_view address) {
  const auto a = parse_ip(normalize_host(address));
  if (!a) return false;
  return a->is_v4() ? !is_refused_ipv4(a->to_v4()) : !is_refused_ipv6(a->to_v6());
}

}  // namespace corvanelle::oauth
