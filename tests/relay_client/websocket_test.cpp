// The relay's WebSocket client against the in-process fake relay: several messages written together reach
// the relay whole and in order, over plain and TLS sockets, also while the relay's own pings are answered.
#include "relay_client/websocket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_client/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::relay_client {
namespace {

using namespace std::chrono_literals;

// A text of `size` bytes whose content tells its place apart from any other's.
std::string text_of(std::size_t size, char tag) {
  std::string text(size, tag);
  for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
  return text;
}

// The device's side of one connection to the fake relay (TLS when `tls` is given), run as one task: the
// socket opened, a read kept pending all along (as the socket loop keeps one: the relay's WebSocket pings
// are answered only then), and `script` run with the socket on the same strand. The script's write errors
// come back, empty when every write succeeded.
using Script = std::function<asio::awaitable<void>(WsSocket, std::vector<std::string>&)>;

std::vector<std::string> run_device(test::FakeRelay& relay, const test::FakeService* tls, Script script) {
  auto url = socket_url(relay.relay_url(), "org-1", "dev-1", relay.issue_ticket("dev-1"));
  EXPECT_TRUE(url);
  WsSettings settings;
  if (tls) {
    settings.ca_file = tls->ca_file();
    settings.resolve["localhost:" + std::to_string(relay.port())] = "127.0.0.1";
  }
  auto session = [](std::string url, WsSettings settings, Script script) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    auto opened = co_await ws_connect(std::move(url), std::move(settings));
    if (!opened) {
      errors.push_back("connect: " + opened.error());
      co_return errors;
    }
    auto read_all = [](WsSocket socket) -> asio::awaitable<void> {
      for (;;) {
        auto event = co_await socket.read();
        if (!std::holds_alternative<WsText>(event) && !std::holds_alternative<WsBinary>(event)) co_return;
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, read_all(*opened), asio::detached);
    co_await script(*opened, errors);
    opened->shutdown();
    co_return errors;
  };
  return runtime::block_on(session(*url, settings, std::move(script)));
}

asio::awaitable<void> write(WsSocket socket, std::vector<std::string> texts, std::vector<std::string>& errors) {
  auto written = co_await socket.write_texts(std::move(texts));
  if (!written) errors.push_back(written.error());
}

TEST(WebSocket, MessagesWrittenTogetherArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"a short answer: response, body, end", {text_of(60, 'r'), text_of(1400, 'b'), text_of(40, 'e')}},
      {"one message", {text_of(10, 'o')}},
      // Each length form of a frame header: 7 bits, 16 bits, 64 bits.
      {"lengths at the header's limits",
       {text_of(125, 'a'), text_of(126, 'b'), text_of(65535, 'c'), text_of(65536, 'd'), text_of(0, 'e')}},
      // A body piece's frame text is at most 349,528 characters: larger than the write buffer, so the last
      // message leaves in several writes, the framed ones only in front of the first.
      {"large messages first and last", {text_of(349528, 'x'), text_of(20, 's'), text_of(349528, 'y')}},
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::FakeService service({.tls = true, .hosts = {}});
    test::FakeRelay relay({.tls_from = tls ? &service : nullptr, .ack_hello = false});
    auto errors = run_device(relay, tls ? &service : nullptr,
                             [&cases](WsSocket socket, std::vector<std::string>& errors) -> asio::awaitable<void> {
                               std::vector<std::string> hello = {std::string("hello")};
                               co_await write(socket, std::move(hello), errors);
                               for (const auto& c : cases) co_await write(socket, c.texts, errors);
                             });
    EXPECT_EQ(errors, std::vector<std::string>{});
    auto connection = relay.next_connection();
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->hello(), "hello");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        auto text = connection->next_text();
        ASSERT_TRUE(text) << "message " << i << " did not arrive";
        EXPECT_EQ(text->size(), c.texts[i].size()) << "message " << i;
        EXPECT_TRUE(*text == c.texts[i]) << "message " << i << " differs";
      }
    }
  }
}

// The relay's WebSocket pings are answered by the client library itself, with writes of its own: batches
// written meanwhile never land inside a pong, and every pong carries its ping's payload.
TEST(WebSocket, BatchesAndTheAnswersToPingsDoNotMix) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::FakeService service({.tls = true, .hosts = {}});
    test::FakeRelay relay({.tls_from = tls ? &service : nullptr, .ack_hello = false});
    constexpr int rounds = 60;
    std::vector<std::string> sent;
    std::vector<std::string> pongs;
    std::shared_ptr<test::RelayConnection> connection;
    auto errors = run_device(relay, tls ? &service : nullptr,
                             [&](WsSocket socket, std::vector<std::string>& errors) -> asio::awaitable<void> {
                               std::vector<std::string> hello = {std::string("hello")};
                               co_await write(socket, std::move(hello), errors);
                               connection = relay.next_connection();
                               if (!connection) co_return;
                               asio::steady_timer pause(co_await asio::this_coro::executor);
                               for (int i = 0; i < rounds; ++i) {
                                 connection->send_ping("p" + std::to_string(i));
                                 std::vector<std::string> batch = {text_of(30 + i, 'h'),
                                                                   text_of(i % 3 == 0 ? 200000 : 900, 'b'),
                                                                   "end " + std::to_string(i)};
                                 sent.insert(sent.end(), batch.begin(), batch.end());
                                 co_await write(socket, std::move(batch), errors);
                                 if (i % 4 == 0) {  // lets the ping in before the next batch now and then
                                   pause.expires_after(1ms);
                                   co_await pause.async_wait(asio::use_awaitable);
                                 }
                               }
                               // Until every pong has come (the read that answers the pings stays pending
                               // meanwhile), at least 30 s.
                               for (int wait = 0; pongs.size() < rounds && wait < 15000; ++wait) {
                                 if (auto pong = connection->next_pong(0ms)) {
                                   pongs.push_back(*pong);
                                   continue;
                                 }
                                 pause.expires_after(2ms);
                                 co_await pause.async_wait(asio::use_awaitable);
                               }
                             });
    EXPECT_EQ(errors, std::vector<std::string>{});
    ASSERT_TRUE(connection);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto text = connection->next_text();
      ASSERT_TRUE(text) << "message " << i << " did not arrive";
      EXPECT_TRUE(*text == sent[i]) << "message " << i << " differs";
    }
    std::vector<std::string> payloads;
    for (int i = 0; i < rounds; ++i) payloads.push_back("p" + std::to_string(i));
    EXPECT_EQ(pongs, payloads);
  }
}

}  // namespace
}  // namespace corvanelle::relay_client
