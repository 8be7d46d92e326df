// The one translation unit with Beast's WebSocket code (it compiles slowly): plain and TLS sockets.
#include "device_relay/websocket.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/loopback.hpp"
#include "url/url.hpp"

namespace corvanelle::device_relay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Follows the bytes read from the relay: the HTTP head of the opening handshake, then each frame's header and
// payload, so that the end of the connection can be placed: between two messages (the relay went), or inside
// a frame or a fragmented message (the connection was lost on the way).
class FrameTracker {
 public:
  enum class Place { between_messages, inside_frame, inside_message };

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (in_head_) {
        // Up to the empty line that ends the head (a switching-protocols answer has no body).
        static constexpr std::string_view head_end = "\r\n\r\n";
        const char c = bytes.front();
        bytes.remove_prefix(1);
        matched_ = c == head_end[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
        if (matched_ == head_end.size()) in_head_ = false;
        continue;
      }
      if (payload_left_ > 0) {
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
        payload_left_ -= skipped;
        bytes.remove_prefix(skipped);
        continue;
      }
      header_[header_size_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      if (header_size_ < 2 || header_size_ < header_length()) continue;
      end_header();
    }
  }

  Place place() const {
    if (in_head_) return Place::between_messages;
    if (header_size_ > 0 || payload_left_ > 0) return Place::inside_frame;
    return in_message_ ? Place::inside_message : Place::between_messages;
  }

 private:
  // Of the header begun (its first two bytes read): the 7-bit length, or 16 or 64 bits more, and a masking key.
  std::size_t header_length() const {
    const unsigned length = header_[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    return 2 + extended + ((header_[1] & 0x80) ? 4 : 0);
  }

  void end_header() {
    std::uint64_t length = header_[1] & 0x7f;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
    }
    // Data frames (continuation, text, binary) carry on or end their message; control frames come between.
    if ((header_[0] & 0x0f) < 0x8) in_message_ = (header_[0] & 0x80) == 0;
    payload_left_ = length;
    header_size_ = 0;
  }

  bool in_head_ = true;
  std::size_t matched_ = 0;  // of the head's end
  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;
};

// The layer beneath the WebSocket stream (above TLS): it passes reads and writes through, and can put bytes
// framed beforehand (`leader`) in front of the next write the WebSocket stream makes, so that several messages
// leave in one write. The WebSocket stream makes one write at a time and holds its write lock meanwhile, so
// the leader never lands inside another frame.
template <class Next>
class BatchStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(TrackedRead<MutableBuffers>{this, buffers},
                                                                                   token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(LeadingWrite<ConstBuffers>{this, buffers},
                                                                                   token, next_);
  }

  std::string leader;  // taken by the next write
  FrameTracker tracker;  // of every byte read

 private:
  // One read of the next layer, whose bytes the tracker follows.
  template <class MutableBuffers>
  struct TrackedRead {
    BatchStream* stream;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      for (const auto b : beast::buffers_range(beast::buffers_prefix(n, buffers))) {
        stream->tracker.feed(std::string_view(static_cast<const char*>(b.data()), b.size()));
      }
      self.complete(ec, n);
    }
  };

  // Without a leader, one write of the next layer; with one, the leader and the buffers written whole, and
  // the buffers' size reported as written.
  template <class ConstBuffers>
  struct LeadingWrite {
    BatchStream* stream;
    ConstBuffers buffers;
    bool started = false;
    bool led = false;
    std::size_t own = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (started) {
        self.complete(ec, led ? (ec ? 0 : own) : n);
        return;
      }
      started = true;
      if (stream->leader.empty()) {
        stream->next_.async_write_some(buffers, std::move(self));
        return;
      }
      led = true;
      own = asio::buffer_size(buffers);
      auto& out = stream->out_;
      out = std::move(stream->leader);
      stream->leader.clear();
      out.reserve(out.size() + own);
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      asio::async_write(stream->next_, asio::buffer(out), std::move(self));
    }
  };

  Next next_;
  std::string out_;  // what a led write sends; one write is in progress at a time
};

template <class Next>
void teardown(beast::role_type role, BatchStream<Next>& stream, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, BatchStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

using PlainWs = websocket::stream<BatchStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<BatchStream<ssl::stream<beast::tcp_stream>>>;

namespace detail {

struct WsImpl {
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;
  // A ping or close of the peer was read since the last read completed: the WebSocket stream may be writing
  // its answer, and a batch then goes message by message behind it.
  bool answering = false;
};

}  // namespace detail

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t socket_buffer_bytes = 128 * 1024;

template <class Ws>
void configure(Ws& ws, detail::WsImpl& impl, const WsSettings& settings) {
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) impl.answering = true;
  });
  ws.read_message_max(settings.max_message);
  ws.write_buffer_bytes(socket_buffer_bytes);
  ws.auto_fragment(false);
  // Our own keepalive and deadlines govern the socket; Beast's are off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Only what the URL gives: no user agent of the library.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
}

template <class Ws>
asio::awaitable<WsEvent> read_on(Ws& ws, detail::WsImpl& impl, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, use);
  impl.answering = false;  // a pong or close the read wrote is written by now
  if (!ec) {
    WsEvent event = ws.got_text() ? WsEvent(WsText{beast::buffers_to_string(buffer.data())}) : WsEvent(WsBinary{});
    buffer.consume(buffer.size());
    co_return event;
  }
  buffer.consume(buffer.size());
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    WsClosed closed;
    if (reason.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(reason.code);
    closed.reason = std::string(reason.reason.data(), reason.reason.size());
    co_return closed;
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
    const auto place = ws.next_layer().tracker.place();
    if (place == FrameTracker::Place::between_messages) co_return WsEnd{};
    const char* where = place == FrameTracker::Place::inside_frame ? "a frame" : "a fragmented message";
    co_return WsFailure{fmt::format("the connection ended inside {} ({})", where, ec.message()), false, true};
  }
  co_return WsFailure{ec.message(), ec == asio::error::operation_aborted};
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_on(Ws& ws, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), use);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Client frames of text messages, each masked with a fresh key of the WebSocket stream's generator.
std::string frame_texts(std::span<const std::string> texts) {
  static thread_local const auto next_key = websocket::detail::make_prng(true);
  std::string out;
  std::size_t size = 0;
  for (const auto& t : texts) size += t.size() + 14;
  out.reserve(size);
  for (const auto& text : texts) {
    websocket::detail::frame_header header{};
    header.op = websocket::detail::opcode::text;
    header.fin = true;
    header.mask = true;
    header.len = text.size();
    header.key = next_key();
    beast::flat_static_buffer<14> head;
    websocket::detail::write(head, header);
    out.append(static_cast<const char*>(head.data().data()), head.size());
    const std::size_t at = out.size();
    out += text;
    websocket::detail::prepared_key key;
    websocket::detail::prepare_key(key, header.key);
    websocket::detail::mask_inplace(asio::buffer(out.data() + at, text.size()), key);
  }
  return out;
}

// The messages but the last framed beforehand and put in front of the last one's write. That write must
// start at once (the stream's write lock free): otherwise the stream is closing or failing (only then does
// it write on its own without a ping or close read first), and the batch is not written.
template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_batch_on(Ws& ws, std::vector<std::string> texts) {
  auto& batch = ws.next_layer();
  batch.leader = frame_texts(std::span(texts).first(texts.size() - 1));
  bool taken = false;
  auto start = [&ws, &batch, &taken, last = asio::buffer(texts.back())](auto handler) {
    ws.text(true);
    ws.async_write(last, std::move(handler));
    taken = batch.leader.empty();
    batch.leader.clear();
  };
  auto write = asio::async_initiate<decltype(use), void(boost::system::error_code, std::size_t)>(std::move(start), use);
  auto [ec, n] = co_await std::move(write);
  if (ec) co_return std::unexpected(ec.message());
  if (!taken) co_return std::unexpected(std::string("the connection is closing"));
  co_return std::expected<void, std::string>{};
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_all_on(Ws& ws, detail::WsImpl& impl,
                                                              std::vector<std::string> texts) {
  if (texts.empty()) co_return std::expected<void, std::string>{};
  if (texts.size() > 1 && !impl.answering) co_return co_await write_batch_on(ws, std::move(texts));
  for (auto& text : texts) {
    auto written = co_await write_on(ws, std::move(text));
    if (!written) co_return written;
  }
  co_return std::expected<void, std::string>{};
}

template <class Ws>
void drop(Ws& ws) {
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
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    timer->async_wait([keep, &ws](boost::system::error_code ec) {
      if (!ec) drop(ws);
    });
    co_await ws.async_close(websocket::close_code::normal, use);
    timer->cancel();
  }
  drop(ws);
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> upgrade(Ws& ws, const std::string& host, const std::string& target) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, target, use);
  if (!ec) co_return std::expected<void, std::string>{};
  if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
    co_return std::unexpected(fmt::format("websocket upgrade refused with http {}", response.result_int()));
  }
  co_return std::unexpected(fmt::format("websocket handshake: {}", ec.message()));
}

// A resolve seam entry's target: "addr" (the port kept) or "addr:port"/"[v6]:port".
std::expected<tcp::endpoint, std::string> seam_endpoint(std::string_view target, std::uint16_t port) {
  std::string_view address = target;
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
  if (!net::is_loopback_host(address, net::LoopbackNames::addresses)) {
    return std::unexpected("a resolve seam entry must name a loopback address");
  }
  return tcp::endpoint(asio::ip::make_address(address), port);
}

}  // namespace

asio::awaitable<WsEvent> WsSocket::read() const {
  const auto keep = impl;
  if (keep->plain) co_return co_await read_on(*keep->plain, *keep, keep->buffer);
  co_return co_await read_on(*keep->secure, *keep, keep->buffer);
}

asio::awaitable<std::expected<void, std::string>> WsSocket::write_text(std::string text) const {
  const auto keep = impl;
  if (keep->plain) co_return co_await write_on(*keep->plain, std::move(text));
  co_return co_await write_on(*keep->secure, std::move(text));
}

asio::awaitable<std::expected<void, std::string>> WsSocket::write_texts(std::vector<std::string> texts) const {
  const auto keep = impl;
  if (keep->plain) co_return co_await write_all_on(*keep->plain, *keep, std::move(texts));
  co_return co_await write_all_on(*keep->secure, *keep, std::move(texts));
}

asio::awaitable<void> WsSocket::close(std::chrono::milliseconds limit) const {
  const auto keep = impl;
  if (keep->plain) {
    co_await close_on(keep, *keep->plain, limit);
  } else {
    co_await close_on(keep, *keep->secure, limit);
  }
}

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
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port_or_default().value_or(secure ? 443 : 80);
  std::string host_header = *parsed->host;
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
    auto [ec, endpoint] = co_await stream.async_connect(results, use);
    if (ec) co_return std::unexpected(fmt::format("connect: {}", ec.message()));
  }
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  auto impl = std::make_shared<detail::WsImpl>();
  if (!secure) {
    impl->plain = std::make_unique<PlainWs>(std::move(stream));
    configure(*impl->plain, *impl, settings);
    auto upgraded = co_await upgrade(*impl->plain, host_header, target);
    if (!upgraded) co_return std::unexpected(upgraded.error());
    co_return WsSocket{std::move(impl)};
  }

  impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  auto& tls = *impl->tls;
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(fmt::format("tls: the system's trust store: {}", ec.message()));
  if (settings.ca_file) {
    tls.load_verify_file(*settings.ca_file, ec);
    if (ec) co_return std::unexpected(fmt::format("tls: the test CA: {}", ec.message()));
  }
  impl->secure = std::make_unique<TlsWs>(std::move(stream), tls);
  auto& ws = *impl->secure;
  auto& tls_stream = ws.next_layer().next_layer();
  SSL* handle = tls_stream.native_handle();
  boost::system::error_code not_ip;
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
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use);
    if (hec) co_return std::unexpected(fmt::format("tls handshake: {}", hec.message()));
  }
  configure(ws, *impl, settings);
  auto upgraded = co_await upgrade(ws, host_header, target);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  co_return WsSocket{std::move(impl)};
}

}  // namespace corvanelle::device_relay
