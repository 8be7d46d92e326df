/*
 * Strips IPv6 brackets, accepts the localhost names that `names` admits, then parses what is left
 * as an IP address. A host passes if it is IPv4 with first byte 127 or ::1, and under
 * every_spelling also an IPv4-mapped 127.x address.
 */
#include "net/loopback.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "http_syntax/http_syntax.hpp"

namespace corvanelle::net {

bool is_loopback_host(std::string_view host, LoopbackNames names) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (names != LoopbackNames::addresses) {
    if (http_syntax::equals_ignoring_ascii_case(host, "localhost")) return true;
    if (names == LoopbackNames::every_spelling && host.size() >= 10 &&
        http_syntax::equals_ignoring_ascii_case(host.substr(host.size() - 10), ".localhost")) {
      return true;
    }
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (names == LoopbackNames::every_spelling && v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  }
  return v6.is_loopback();
}

}  // namespace corvanelle::net
