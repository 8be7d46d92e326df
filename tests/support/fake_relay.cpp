/*
 * Runs a loopback WebSocket relay, optionally over TLS, on one io_context and its own thread, for
 * tests to script. Each accepted socket is upgraded only after the target's path, query encoding
 * and one-use ticket pass `check`, and every handshake is recorded either way. An accepted
 * connection gets a RelayConnectionState shared with the test. The relay thread's `session` reads
 * frames into it, while a `writer` coroutine drains a command queue. The test side,
 * RelayConnection, reads that state under its mutex, waiting on its condition variable with
 * limits. It sends by posting commands to the relay thread. Tickets come from issue_ticket, which
 * serve_tickets exposes as an HTTP route on a FakeService.
 */
#include "support/fake_relay.hpp"
#include "support/loopback.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace corvanelle::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Awaits return their error code in a tuple instead of throwing, so each step checks `ec` itself.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// The text is compared byte for byte, so a ping formatted differently lands in the inbox as an
// ordinary text.
constexpr std::string_view keepalive = R"({"type":"ping","v":1})";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// application/x-www-form-urlencoded, written independently of the client's encoder.
std::string form_encode(std::string_view s) {
  // Letters, digits and *-._ pass through, a space becomes '+', and every other byte becomes %XX
  // in upper-case hex. For example, "t+1/=&" becomes "t%2B1%2F%3D%26".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Instructions for `writer`. They run one at a time on the relay thread, in the order they were
// queued.
struct SendText { std::string text; };
struct SendBinary { std::string bytes; };
struct SendPing { std::string payload; };
struct SendClose { std::optional<std::uint16_t> code; std::string reason; };
struct Drop {};
struct Deafen {};
struct Cut { std::string bytes; };
struct CloseAndHold { std::uint16_t code; std::string reason; };
using Command = std::variant<SendText, SendBinary, SendPing, SendClose, Drop, Deafen, Cut, CloseAndHold>;

}  // namespace

// The fields above the relay-thread group are shared with the test thread and read or written
// under `mutex`, with `cv` notified after changes. The group below is touched only by handlers
// running on the relay's io_context.
struct RelayConnectionState {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::string org, device;
  // The first text received, whatever it contains.
  std::optional<std::string> hello;
  std::deque<std::string> inbox;  // texts after the hello, keepalive pings left out
  // Every text in arrival order, including the hello and keepalive pings.
  std::vector<std::string> texts;
  std::size_t pings = 0;
  std::deque<std::string> pongs;
  bool closed = false;
  // Set only when the device sent a WebSocket close frame.
  std::optional<DeviceMessage> close;
  // Atomic because set_ping_answers stores it from the test thread without the mutex.
  std::atomic<PingAnswers> ping_answers{PingAnswers::all};
  bool ack_hello = true;

  // Relay-thread side.
  asio::io_context* io = nullptr;
  std::deque<Command> commands;
  // Kept expiring at the maximum time point, so only a cancel wakes the writer.
  std::optional<asio::steady_timer> wake;
  // Set by `session` once reading ends, so that `writer` returns.
  bool done = false;
  bool deaf = false;


  // Returns the predicate's value when the wait ends: false means the limit passed before it held.
  template <class Pred>
  bool wait(Pred pred, Millis limit) const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
};

// Runs a command on the relay's thread, behind those already queued.
void post_command(const std::shared_ptr<RelayConnectionState>& st, Command c) {
  // Queuing through post keeps `commands` and `wake` on the relay thread, so they need no lock.
  // The cancel wakes a writer parked on the timer.
  asio::post(*st->io, [st, c = std::move(c)]() mutable {
    st->commands.push_back(std::move(c));
    if (st->wake) st->wake->cancel();
  });
}

// The io_context is created with a concurrency hint of 1 and is run only by `thread`, so all
// coroutines below run one at a time. `mutex` guards the members from `tickets` on.
struct FakeRelayImpl {
  FakeRelayOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::map<std::string, std::string> tickets;  // ticket -> device
  std::size_t issued = 0;
  std::optional<std::string> expected_org;
  std::vector<RelayHandshake> handshakes;
  // `fresh` holds connections not yet handed out by next_connection. `all` holds every accepted
  // connection, for the destructor.
  std::deque<std::shared_ptr<RelayConnectionState>> fresh;
  std::vector<std::shared_ptr<RelayConnectionState>> all;
  std::size_t accepted = 0;
  std::uint64_t next_ticket = 1;

  // Checks "/relay/connect?org=…&device=…&ticket=…" exactly and uses up the ticket; the refusal text or "".
  std::string check(std::string_view target, RelayConnectionState& st) {
    const auto q = target.find('?');
    // Without a '?', substr(0, npos) is the whole target, so the path is checked before the
    // query's absence is reported.
    if (target.substr(0, q) != "/relay/connect") return "wrong path";
    if (q == std::string_view::npos) return "no query";
    const std::string query(target.substr(q + 1));
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // `<=` also visits the empty segment after a trailing '&' or of an empty query, which is then
    // refused for lacking '='. For example, "org=a&device=b&ticket=c&" fails this way.
    while (start <= query.size()) {
      auto end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      auto part = std::string_view(query).substr(start, end - start);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) return "query pair without =";
      pairs.emplace_back(std::string(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      start = end + 1;
    }
    if (pairs.size() != 3 || pairs[0].first != "org" || pairs[1].first != "device" || pairs[2].first != "ticket") {
      return "query is not exactly org, device, ticket";
    }
    // The raw query must equal the canonical encoding of its decoded values. A lower-case escape
    // such as "%2b", or an unescaped '/', is refused even though it decodes the same.
    if (query != "org=" + form_encode(pairs[0].second) + "&device=" + form_encode(pairs[1].second) +
                     "&ticket=" + form_encode(pairs[2].second)) {
      return "query not form-encoded";
    }
    // Only the ticket lookup needs the relay's lock; parsing works on this request's own data.
    std::lock_guard lock(mutex);
    if (expected_org && pairs[0].second != *expected_org) return "wrong org";
    auto ticket = tickets.find(pairs[2].second);
    if (ticket == tickets.end()) return "unknown or used ticket";
    if (ticket->second != pairs[1].second) return "ticket of another device";
    // The ticket is used up even if the WebSocket accept later fails, so every attempt needs a new
    // ticket.
    tickets.erase(ticket);
    // No lock on `st` is taken: it is not yet reachable by any other thread.
    st.org = pairs[0].second;
    st.device = pairs[1].second;
    return "";
  }

  template <class Ws>
  asio::awaitable<void> writer(std::shared_ptr<Ws> ws, std::shared_ptr<RelayConnectionState> st) {
    for (;;) {
      // A cancel from post_command, receive_text or session ends the timer wait. The loop then
      // re-checks, so a spurious wake does no harm.
      while (st->commands.empty() && !st->done) {
        st->wake->expires_at(asio::steady_timer::time_point::max());
        co_await st->wake->async_wait(use);
      }
      if (st->done) co_return;
      Command command = std::move(st->commands.front());
      st->commands.pop_front();
      // Writes are awaited one by one, so this coroutine never has two writes on the stream at
      // once.
      if (auto* t = std::get_if<SendText>(&command)) {
        ws->text(true);
        co_await ws->async_write(asio::buffer(t->text), use);
      } else if (auto* b = std::get_if<SendBinary>(&command)) {
        ws->binary(true);
        co_await ws->async_write(asio::buffer(b->bytes), use);
      } else if (auto* p = std::get_if<SendPing>(&command)) {
        co_await ws->async_ping(websocket::ping_data(p->payload.c_str()), use);
      } else if (auto* c = std::get_if<SendClose>(&command)) {
        websocket::close_reason reason;
        if (c->code) {
          reason.code = *c->code;
          reason.reason = c->reason;
        }
        // The session's read is in progress while the close goes out. With a control callback set, that read
        // may pause on the device's close frame (to call the callback from outside its start) still holding its
        // read lock, while the close holds the write lock and waits for the read lock: each then waits for the
        // other, and the connection never ends. Pongs that come after the relay's close are not needed.
        ws->control_callback();
        co_await ws->async_close(reason, use);
      } else if (auto* cut = std::get_if<Cut>(&command)) {
        // Beneath the WebSocket framing (above TLS), then the end of the relay's side of the connection.
        co_await asio::async_write(ws->next_layer(), asio::buffer(cut->bytes), use);
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else if (auto* hold = std::get_if<CloseAndHold>(&command)) {
        // Deaf first, then the close frame written beneath the WebSocket stream (which is left reading nothing).
        st->deaf = true;
        // deaf is set before the cancel, so the aborted read, when `session` resumes, takes the
        // parking branch instead of recording an end.
        beast::get_lowest_layer(*ws).socket().cancel();
        // A single close frame: the first byte, then a length byte counting the two code bytes
        // plus the reason, then the code high byte first. For example, code 4000 with reason "bye"
        // gives length 5 and code bytes 0x0F, 0xA0.
        std::string frame{'\x88', static_cast<char>(2 + hold->reason.size()), static_cast<char>(hold->code >> 8),
                          static_cast<char>(hold->code & 0xff)};
        frame += hold->reason;
        co_await asio::async_write(ws->next_layer(), asio::buffer(frame), use);
      } else if (std::holds_alternative<Deafen>(command)) {
        st->deaf = true;
        beast::get_lowest_layer(*ws).socket().cancel();  // ends the read in progress, keeps the connection
      } else {
        // Drop: a zero linger makes the close abort the connection instead of ending it in order.
        // The session's read then fails with an error other than `closed`, so `close` stays unset.
        auto& socket = beast::get_lowest_layer(*ws).socket();
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      }
    }
  }

  // Called by `session` on the relay thread, so an answer is queued directly, without post, after
  // the lock is released.
  void receive_text(RelayConnectionState& st, std::string text) {
    std::optional<Command> answer;
    {
      std::lock_guard lock(st.mutex);
      st.texts.push_back(text);
      // The first text counts as the hello even if it is not JSON. It is acknowledged with the
      // connectionId of each object in "connections". For example, connections
      // [{"connectionId":"a"},{}] gives hosted ["a"].
      if (!st.hello) {
        st.hello = text;
        if (st.ack_hello) {
          nlohmann::json ack{{"type", "hello_ack"}, {"hosted", nlohmann::json::array()}};
          auto hello = nlohmann::json::parse(text, nullptr, false);
          if (hello.is_object() && hello.contains("connections") && hello["connections"].is_array()) {
            for (const auto& c : hello["connections"]) {
              if (c.is_object() && c.contains("connectionId")) ack["hosted"].push_back(c["connectionId"]);
            }
          }
          answer = SendText{ack.dump()};
        }
      } else if (text == keepalive) {
        ++st.pings;
        const auto mode = st.ping_answers.load();
        // every_second answers only even-numbered pings: ping 1 goes unanswered, ping 2 gets a
        // pong.
        if (mode == PingAnswers::all || (mode == PingAnswers::every_second && st.pings % 2 == 0)) {
          answer = SendText{R"({"type":"pong"})"};
        }
      } else {
        st.inbox.push_back(text);
      }
    }
    st.cv.notify_all();
    if (answer) {
      st.commands.push_back(std::move(*answer));
      if (st.wake) st.wake->cancel();
    }
  }

  template <class Ws>
  asio::awaitable<void> session(std::shared_ptr<Ws> ws, std::shared_ptr<RelayConnectionState> st) {
    st->wake.emplace(io);
    // Only pong payloads are recorded; pings and close frames from the device are left to beast.
    ws->control_callback([st](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(st->mutex);
        st->pongs.emplace_back(payload.data(), payload.size());
      }
      st->cv.notify_all();
    });
    // The writer runs alongside this read loop, so there is at most one read and one write on the
    // stream at a time.
    asio::co_spawn(io, writer(ws, st), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, use);
      // After a Deafen or CloseAndHold, the aborted read parks here on a timer that never expires.
      // The connection stays open until the io_context stops, and `closed` is never set.
      if (ec && st->deaf) {
        // Holds the connection open, reading nothing, until the relay goes.
        asio::steady_timer forever(io, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use);
      }
      if (ec) {
        std::lock_guard lock(st->mutex);
        // Only a received close frame is recorded. Resets, end of stream and other errors leave
        // `close` empty.
        if (ec == websocket::error::closed) {
          DeviceMessage m;
          m.kind = DeviceMessage::Kind::closed;
          // `none` means the frame carried no code, so close_code stays unset.
          if (ws->reason().code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(ws->reason().code);
          m.data = std::string(ws->reason().reason.data(), ws->reason().reason.size());
          st->close = m;
        }
        break;
      }
      // Binary frames are read and discarded.
      if (ws->got_text()) receive_text(*st, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    {
      std::lock_guard lock(st->mutex);
      st->closed = true;
    }
    st->cv.notify_all();
    // `closed` is published to the test first. Then done plus the cancel make the writer return.
    st->done = true;
    st->wake->cancel();
  }

  template <class Stream>
  asio::awaitable<void> upgrade(std::shared_ptr<websocket::stream<Stream>> ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, use);
    if (ec) co_return;
    RelayHandshake handshake;
    handshake.target = std::string(request.target());
    if (auto ua = request.find(http::field::user_agent); ua != request.end()) handshake.user_agent = std::string(ua->value());
    // Created before `check`, which fills in org and device.
    auto st = std::make_shared<RelayConnectionState>();
    st->io = &io;
    // Each connection copies the options, so set_ping_answers later changes only that connection.
    st->ping_answers = options.ping_answers;
    st->ack_hello = options.ack_hello;
    std::string refusal = websocket::is_upgrade(request) ? check(request.target(), *st) : "not an upgrade";
    handshake.accepted = refusal.empty();
    handshake.refusal = refusal;
    {
      std::lock_guard lock(mutex);
      handshakes.push_back(handshake);
    }
    if (!refusal.empty()) {
      http::response<http::string_body> response(http::status::unauthorized, request.version());
      response.body() = refusal;
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(ws->next_layer(), response, use);
      co_return;
    }
    auto [aec] = co_await ws->async_accept(request, use);
    if (aec) co_return;
    {
      std::lock_guard lock(mutex);
      // Only connections whose WebSocket accept succeeded become visible to tests.
      fresh.push_back(st);
      all.push_back(st);
      ++accepted;
    }
    cv.notify_all();
    co_await session(ws, st);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    // Disables batching, so small frames leave at once.
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      auto ws = std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(beast::tcp_stream(std::move(socket)), *tls);
      auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use);
      // A failed TLS handshake closes the connection with no handshake recorded.
      if (ec) co_return;
      co_await upgrade(ws);
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
      co_await upgrade(ws);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use);
      if (ec) co_return;
      // Each connection runs detached, so a failing one does not stop the loop.
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

// ---- connection -------------------------------------------------------------------------------------------------

std::string RelayConnection::org() const {
  std::lock_guard lock(state_->mutex);
  return state_->org;
}

std::string RelayConnection::device() const {
  std::lock_guard lock(state_->mutex);
  return state_->device;
}

std::optional<std::string> RelayConnection::hello(Millis limit) const {
  // Returns once a hello arrives or the connection ends. nullopt means none came within the limit
  // or before the close.
  state_->wait([&] { return state_->hello.has_value() || state_->closed; }, limit);
  std::lock_guard lock(state_->mutex);
  return state_->hello;
}

std::optional<std::string> RelayConnection::next_text(Millis limit) {
  std::unique_lock lock(state_->mutex);
  // Texts queued before the close are still delivered. nullopt means the limit passed, or the
  // connection closed with nothing left.
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->inbox.empty() || state_->closed; })) return std::nullopt;
  if (state_->inbox.empty()) return std::nullopt;
  auto text = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return text;
}

// Texts of other types are consumed and lost. One deadline covers all the reads, so the limit is
// not restarted for each text.
std::optional<std::string> RelayConnection::next_of_type(std::string_view type, Millis limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left <= Millis{0}) return std::nullopt;
    auto text = next_text(left);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object() && parsed.value("type", "") == type) return text;
  }
}

std::optional<std::string> RelayConnection::next_pong(Millis limit) {
  std::unique_lock lock(state_->mutex);
  // This waits only for a pong, not for the close, so on a closed connection it waits the full
  // limit.
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->pongs.empty(); })) return std::nullopt;
  auto payload = std::move(state_->pongs.front());
  state_->pongs.pop_front();
  return payload;
}

std::vector<std::string> RelayConnection::texts() const {
  std::lock_guard lock(state_->mutex);
  return state_->texts;
}

std::size_t RelayConnection::keepalive_pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

// These return at once; the frames go out later on the relay thread, in the order posted.
void RelayConnection::send_text(std::string text) { post_command(state_, SendText{std::move(text)}); }
void RelayConnection::send_binary(std::string bytes) { post_command(state_, SendBinary{std::move(bytes)}); }
void RelayConnection::send_ping(std::string payload) { post_command(state_, SendPing{std::move(payload)}); }
void RelayConnection::close(std::uint16_t code, std::string reason) {
  post_command(state_, SendClose{code, std::move(reason)});
}
void RelayConnection::close_without_code() { post_command(state_, SendClose{std::nullopt, {}}); }
void RelayConnection::drop() { post_command(state_, Drop{}); }
void RelayConnection::go_deaf() { post_command(state_, Deafen{}); }
void RelayConnection::close_and_hold(std::uint16_t code, std::string reason) {
  post_command(state_, CloseAndHold{code, std::move(reason)});
}
void RelayConnection::cut(std::string bytes) { post_command(state_, Cut{std::move(bytes)}); }
// Takes effect from the next keepalive ping.
void RelayConnection::set_ping_answers(PingAnswers answers) { state_->ping_answers = answers; }

bool RelayConnection::wait_closed(Millis limit) const {
  return state_->wait([&] { return state_->closed; }, limit);
}

std::optional<DeviceMessage> RelayConnection::close_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->close;
}

// ---- relay ------------------------------------------------------------------------------------------------------

FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_unique<FakeRelayImpl>()) {
  auto& s = *impl_;
  s.options = options;
  // TLS is set up before listening starts, so the first connection already gets it.
  if (options.tls_from) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(read_text_file(options.tls_from->cert_file())));
    s.tls->use_private_key(asio::buffer(read_text_file(options.tls_from->key_file())), ssl::context::pem);
  }
  s.port = listen_on_loopback(s.acceptor);
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  // The thread holds a reference to the impl, which stays at one address inside the unique_ptr
  // until the destructor has joined the thread.
  s.thread = std::thread([&s] { s.io.run(); });
}

// The loop is stopped and its thread joined before any state is touched, so nothing else runs
// concurrently. Each timer is then destroyed while its io_context still exists, and `closed` is
// set so later waits by a test end immediately.
FakeRelay::~FakeRelay() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Connections a test still holds must not keep a timer of the loop that goes now.
  for (auto& st : impl_->all) {
    std::lock_guard lock(st->mutex);
    st->wake.reset();
    st->closed = true;
  }
}

std::uint16_t FakeRelay::port() const { return impl_->port; }

std::string FakeRelay::relay_url() const {
  // `check` refuses every path but /relay/connect, so a client that connects to this URL as given
  // is refused.
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) + "/old/path?stale=1";
}

std::string FakeRelay::issue_ticket(std::string device) {
  std::lock_guard lock(impl_->mutex);
  // Characters that form encoding must escape.
  std::string ticket = "t+" + std::to_string(impl_->next_ticket++) + "/=&";
  impl_->tickets[ticket] = std::move(device);
  ++impl_->issued;
  return ticket;
}

void FakeRelay::expect_org(std::string org) {
  std::lock_guard lock(impl_->mutex);
  impl_->expected_org = std::move(org);
}

std::shared_ptr<RelayConnection> FakeRelay::next_connection(Millis limit) {
  std::unique_lock lock(impl_->mutex);
  // Returns nullptr on timeout. Otherwise each accepted connection is handed out once, in order of
  // acceptance.
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto st = std::move(impl_->fresh.front());
  impl_->fresh.pop_front();
  return std::make_shared<RelayConnection>(std::move(st));
}

std::vector<RelayHandshake> FakeRelay::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t FakeRelay::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeRelay::tickets_issued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

// `relay` is captured by reference, so it must outlive the route. The answer's relayUrl is
// whatever relay_url() returns.
void serve_tickets(FakeService& service, FakeRelay& relay, std::string bearer) {
  service.route("POST", "/v2/members/me/device-relay/ticket",
                [&relay, bearer = std::move(bearer)](Exchange& ex) -> asio::awaitable<void> {
                  Headers json_type;
                  json_type.emplace_back("content-type", "application/json");
                  std::string answer;
                  int status = 200;
                  auto body = nlohmann::json::parse(ex.request.body, nullptr, false);
                  // A missing header compares unequal to the string, so the request is answered
                  // with 401.
                  if (ex.request.header("authorization") != "Bearer " + bearer) {
                    status = 401;
                    answer = R"({"error":{"code":"UNAUTHORIZED","message":"no session"}})";
                  } else if (!body.is_object() || body.size() != 1 || !body.contains("deviceId") ||
                             !body["deviceId"].is_string()) {
                    status = 400;
                    answer = R"({"error":{"code":"BAD_REQUEST","message":"deviceId"}})";
                  } else {
                    nlohmann::json reply{{"data",
                                          {{"ticket", relay.issue_ticket(body["deviceId"].get<std::string>())},
                                           {"relayUrl", relay.relay_url()}}}};
                    answer = reply.dump();
                  }
                  co_await ex.respond(status, std::move(answer), std::move(json_type));
                });
}

}  // namespace corvanelle::test
