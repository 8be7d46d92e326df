// The listening socket of the in-process test servers: 127.0.0.1 only, on a port the system picks.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace corvanelle::test {

// Opens, binds and listens; the port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using tcp = boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace corvanelle::test
