// The WebSocket client of the device relay: ws: and wss: (TLS verified against the system's trust store,
// with the host name checked and sent as SNI), messages and frames of at most 1 MiB. The Beast code lives
// in one translation unit behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::relay_client {

namespace asio = boost::asio;

// The largest message (and frame) accepted from the relay.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;

struct WsSettings {
  std::size_t max_message = max_message_bytes;
  // How long the answer to the relay's close frame waits for the relay to end the connection before it is
  // dropped.
  std::chrono::milliseconds close_wait{1000};
  // Test seams, as the HTTP clients have them: a CA bundle trusted beside the system's, and "host:port" ->
  // a loopback address ("127.0.0.1" keeps the port, "127.0.0.1:8443" also changes it).
  std::optional<std::string> ca_file;
  std::map<std::string, std::string> resolve;
};

// What a read yields.
struct WsText {
  std::string text;
};
struct WsBinary {};
struct WsClosed {
  std::optional<std::uint16_t> code;  // absent when the close frame carried none
  std::string reason;
};
struct WsEnd {};  // the connection ended without a close frame, between two messages
struct WsFailure {
  std::string message;  // a protocol violation (an oversized message among them) or a transport error
  // The read was cut short: the connection was dropped here, or a write had already failed on it (the
  // write's error is then the account of the failure).
  bool aborted = false;
  // The peer ended the connection inside a frame or a fragmented message: the connection was lost, it was
  // not ended in order.
  bool lost = false;
};
using WsEvent = std::variant<WsText, WsBinary, WsClosed, WsEnd, WsFailure>;

namespace detail {
struct WsImpl;
}

// An open socket; a cheap shared handle. Pings of the peer are answered with pongs of the same payload
// while a read is pending; pongs and pings are not yielded. One read and one write may be pending at a time.
class WsSocket {
 public:
  asio::awaitable<WsEvent> read() const;
  // A text message; the error text on failure.
  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) const;
  // Sends a close frame (code 1000) and waits up to `limit` for the close handshake; then the connection
  // is dropped. Failures are ignored.
  asio::awaitable<void> close(std::chrono::milliseconds limit) const;
  // Drops the connection at once; a pending read ends.
  void shutdown() const;
  // Several text messages, in order, in one write on the connection (framed one by one, then sent with the
  // last one); the error text on failure, when any of them was not sent.
  asio::awaitable<std::expected<void, std::string>> write_texts(std::vector<std::string> texts) const;

  std::shared_ptr<detail::WsImpl> impl;
};

// Opens a socket at a ws: or wss: URL, on the calling coroutine's executor. The opening handshake carries
// only what is built from the URL (no user agent). The error text says what failed.
asio::awaitable<std::expected<WsSocket, std::string>> ws_connect(std::string url, WsSettings settings);

}  // namespace corvanelle::relay_client
