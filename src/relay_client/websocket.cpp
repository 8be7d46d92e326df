// The one translation unit with Beast's WebSocket code (it compiles slowly): plain and TLS sockets.
#include "relay_client/websocket.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "relay_client/batch_stream.hpp"
#include "net/loopback.hpp"
#include "url/url.hpp"

namespace corvanelle::relay_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<detail::BatchStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<detail::BatchStream<ssl::stream<beast::tcp_stream>>>;

namespace detail {

// Exactly one of plain and secure is set, by ws_connect, and the WsSocket methods pick the stream
// by checking plain. Members are destroyed in reverse order of declaration, so declaring tls first
// is what lets it outlive secure. The single buffer serves reads only, which is why one read may
// be pending at a time.
struct WsImpl {
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;
};

}  // namespace detail

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so each failure
// below becomes a value that can be returned.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t socket_buffer_bytes = 128 * 1024;

template <class Ws>
void configure(Ws& ws, const WsSettings& settings) {
  // A message longer than max_message ends the read with an error, which read_on reports as a
  // WsFailure.
  ws.read_message_max(settings.max_message);
  ws.write_buffer_bytes(socket_buffer_bytes);
  // With fragmentation off, each outgoing message is written as a single frame.
  ws.auto_fragment(false);
  ws.next_layer().teardown_limit = settings.close_wait;
  // Our own keepalive and deadlines govern the socket; Beast's are off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Only what the URL gives: no user agent of the library.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
}

template <class Ws>
asio::awaitable<WsEvent> read_on(Ws& ws, beast::flat_buffer& buffer) {
  // The read completes only when a whole message is in the buffer; control frames arriving
  // meanwhile do not end it.
  auto [ec, n] = co_await ws.async_read(buffer, use);
  if (!ec) {
    // A binary message's bytes are thrown away; only its kind is reported.
    WsEvent event = ws.got_text() ? WsEvent(WsText{beast::buffers_to_string(buffer.data())}) : WsEvent(WsBinary{});
    // The buffer is emptied after every read, on success and failure alike, so the next read
    // starts with no leftover bytes.
    buffer.consume(buffer.size());
    co_return event;
  }
  buffer.consume(buffer.size());
  // The relay's close frame was read and the end of the handshake after it failed or was cut short (the
  // relay held the connection open): the close is still the account of the end. A close frame the stream
  // refused ends in an error of the WebSocket layer's own.
  const bool closed_then_cut = ws.next_layer().tracker.close_read() &&
                               ec.category() != make_error_code(websocket::error::closed).category();
  if (ec == websocket::error::closed || closed_then_cut) {
    const auto& reason = ws.reason();
    WsClosed closed;
    // A close frame without a code leaves code absent instead of storing the value for none.
    if (reason.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(reason.code);
    closed.reason = std::string(reason.reason.data(), reason.reason.size());
    co_return closed;
  }
  // A plain end of stream, the HTTP layer's end of stream and a TLS connection cut without
  // close_notify are all treated as the peer ending the connection.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    const auto place = ws.next_layer().tracker.place();
    // Only an end that falls between two messages counts as ordered; anything else sets lost.
    if (place == detail::FrameTracker::Place::between_messages) co_return WsEnd{};
    const char* where = place == detail::FrameTracker::Place::inside_frame ? "a frame" : "a fragmented message";
    co_return WsFailure{fmt::format("the connection ended inside {} ({})", where, ec.message()), false, true};
  }
  // aborted is set only for operation_aborted, which is what a pending read gets when drop closes
  // the socket under it.
  co_return WsFailure{ec.message(), ec == asio::error::operation_aborted};
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_on(Ws& ws, std::string text) {
  // The frame type is a persistent setting of the stream, so it is set to text before every write.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), use);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_all_on(Ws& ws, std::vector<std::string> texts) {
  // A single message skips the batch path and goes out as a normal write.
  if (texts.size() == 1) co_return co_await write_on(ws, std::move(texts.front()));
  co_return co_await detail::write_batch(ws, std::move(texts));
}

template <class Ws>
void drop(Ws& ws) {
  // The TCP socket at the bottom of the layers is the target, so a TLS stream is cut without a TLS
  // shutdown; a shutdown error, for example on a socket that is already closed, is ignored.
  auto& layer = beast::get_lowest_layer(ws);
  boost::system::error_code ignored;
  layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  layer.close();
}

// The close handshake, cut short after `limit`: a read in progress (which is what receives the relay's close
// frame) is not bound by a deadline set later, so the connection itself is dropped when the time is up.
template <class Ws>
asio::awaitable<void> close_on(std::shared_ptr<detail::WsImpl> keep, Ws& ws, std::chrono::milliseconds limit) {
  if (ws.is_open()) {
    // The handler captures keep, so the WsImpl behind ws stays alive for as long as the timer's
    // wait is pending.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    timer->async_wait([keep, &ws](boost::system::error_code ec) {
      // A cancelled wait (the timer->cancel below) reports an error, so the connection is dropped
      // only when the limit actually runs out.
      if (!ec) drop(ws);
    });
    // The result is discarded: a failed or cut-short close handshake still ends in the drop below.
    co_await ws.async_close(websocket::close_code::normal, use);
    timer->cancel();
  }
  // The drop runs on every path, including a stream that was not open to begin with.
  drop(ws);
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> upgrade(Ws& ws, const std::string& host, const std::string& target) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, target, use);
  if (!ec) co_return std::expected<void, std::string>{};
  // A status of 0 means no HTTP response was parsed; any other status except 101 means the server
  // answered but refused the upgrade, for example 403 gives "websocket upgrade refused with http
  // 403".
  if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
    co_return std::unexpected(fmt::format("websocket upgrade refused with http {}", response.result_int()));
  }
  co_return std::unexpected(fmt::format("websocket handshake: {}", ec.message()));
}

// A resolve seam entry's target: "addr" (the port kept) or "addr:port"/"[v6]:port".
std::expected<tcp::endpoint, std::string> seam_endpoint(std::string_view target, std::uint16_t port) {
  // With no colon and no brackets, the whole entry is the address and the port passed in is kept.
  std::string_view address = target;
  // "[::1]:9000" gives address "::1" and port 9000; "[::1]" on its own keeps the port passed in.
  if (target.starts_with('[')) {
    const auto end = target.find(']');
    if (end == std::string_view::npos) return std::unexpected("invalid resolve seam entry");
    address = target.substr(1, end - 1);
    auto rest = target.substr(end + 1);
    if (rest.starts_with(':')) port = static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(1))));
  } else if (const auto colon = target.find(':'); colon != std::string_view::npos) {
    address = target.substr(0, colon);
    port = static_cast<std::uint16_t>(std::stoul(std::string(target.substr(colon + 1))));
  }
  // An entry can only redirect to a loopback address; any other address fails the connect.
  if (!net::is_loopback_host(address, net::LoopbackNames::addresses)) {
    return std::unexpected("a resolve seam entry must name a loopback address");
  }
  return tcp::endpoint(asio::ip::make_address(address), port);
}

}  // namespace

asio::awaitable<WsEvent> WsSocket::read() const {
  // The copy of impl keeps the streams and the buffer alive across the suspension, even if the
  // caller's handle goes away while the operation is pending.
  const auto keep = impl;
  if (keep->plain) co_return co_await read_on(*keep->plain, keep->buffer);
  co_return co_await read_on(*keep->secure, keep->buffer);
}

asio::awaitable<std::expected<void, std::string>> WsSocket::write_text(std::string text) const {
  const auto keep = impl;
  if (keep->plain) co_return co_await write_on(*keep->plain, std::move(text));
  co_return co_await write_on(*keep->secure, std::move(text));
}

asio::awaitable<std::expected<void, std::string>> WsSocket::write_texts(std::vector<std::string> texts) const {
  const auto keep = impl;
  if (keep->plain) co_return co_await write_all_on(*keep->plain, std::move(texts));
  co_return co_await write_all_on(*keep->secure, std::move(texts));
}

asio::awaitable<void> WsSocket::close(std::chrono::milliseconds limit) const {
  const auto keep = impl;
  if (keep->plain) {
    co_await close_on(keep, *keep->plain, limit);
  } else {
    co_await close_on(keep, *keep->secure, limit);
  }
}

// Synchronous: it closes the socket, and a pending read then completes with operation_aborted.
void WsSocket::shutdown() const {
  if (impl->plain) {
    drop(*impl->plain);
  } else {
    drop(*impl->secure);
  }
}

asio::awaitable<std::expected<WsSocket, std::string>> ws_connect(std::string url_text, WsSettings settings) {
  auto parsed = url::parse(url_text);
  if (!parsed) co_return std::unexpected(fmt::format("invalid url: {}", parsed.error()));
  const bool secure = parsed->scheme == "wss";
  if (!secure && parsed->scheme != "ws") co_return std::unexpected(fmt::format("not a websocket url ({})", parsed->scheme));
  if (!parsed->host || parsed->host->empty()) co_return std::unexpected("url without host");
  std::string host = *parsed->host;
  // Brackets are taken off an IPv6 literal so that it can be resolved and parsed as an address,
  // while host_header below keeps them.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // When the URL names no port, 443 is used for wss and 80 for ws.
  const std::uint16_t port = parsed->port_or_default().value_or(secure ? 443 : 80);
  std::string host_header = *parsed->host;
  // The Host header carries a port only when the URL spells one out.
  if (parsed->port) host_header += fmt::format(":{}", *parsed->port);
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  if (auto seam = settings.resolve.find(fmt::format("{}:{}", host, port)); seam != settings.resolve.end()) {
    auto endpoint = seam_endpoint(seam->second, port);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto [ec] = co_await stream.async_connect(*endpoint, use);
    if (ec) co_return std::unexpected(fmt::format("connect: {}", ec.message()));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use);
    if (rec) co_return std::unexpected(fmt::format("resolve: {}", rec.message()));
    // Each resolved endpoint is tried in turn until one connects.
    auto [ec, endpoint] = co_await stream.async_connect(results, use);
    if (ec) co_return std::unexpected(fmt::format("connect: {}", ec.message()));
  }
  boost::system::error_code ignored;
  // Nagle's delay is turned off so that small frames are sent at once; a failure to set it is
  // ignored.
  stream.socket().set_option(tcp::no_delay(true), ignored);

  auto impl = std::make_shared<detail::WsImpl>();
  if (!secure) {
    impl->plain = std::make_unique<PlainWs>(std::move(stream));
    configure(*impl->plain, settings);
    auto upgraded = co_await upgrade(*impl->plain, host_header, target);
    if (!upgraded) co_return std::unexpected(upgraded.error());
    co_return WsSocket{std::move(impl)};
  }

  // Connections are refused below TLS 1.2, and the peer's certificate must verify.
  impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  auto& tls = *impl->tls;
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(fmt::format("tls: the system's trust store: {}", ec.message()));
  // The file is loaded on top of the system store, not in its place.
  if (settings.ca_file) {
    tls.load_verify_file(*settings.ca_file, ec);
    if (ec) co_return std::unexpected(fmt::format("tls: the test CA: {}", ec.message()));
  }
  impl->secure = std::make_unique<TlsWs>(std::move(stream), tls);
  auto& ws = *impl->secure;
  auto& tls_stream = ws.next_layer().next_layer();
  SSL* handle = tls_stream.native_handle();
  boost::system::error_code not_ip;
  // Checks whether the host is an IP literal, because names and addresses are checked in different
  // ways below.
  asio::ip::make_address(host, not_ip);
  if (not_ip) {
    // SNI, and the certificate must name the host.
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
      co_return std::unexpected("tls: cannot set the host name");
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
    co_return std::unexpected("tls: cannot set the host address");
  }
  {
    // TLS is established first, and only then are the WebSocket options applied and the upgrade
    // run over the encrypted stream.
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use);
    if (hec) co_return std::unexpected(fmt::format("tls handshake: {}", hec.message()));
  }
  configure(ws, settings);
  auto upgraded = co_await upgrade(ws, host_header, target);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  co_return WsSocket{std::move(impl)};
}

}  // namespace corvanelle::relay_client
