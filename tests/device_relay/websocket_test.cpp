// The relay's WebSocket client against the in-process fake relay: several messages written together reach
// the relay whole and in order, over plain and TLS sockets, also while the relay's own pings are answered.
#include "device_relay/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "device_relay/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::device_relay {
namespace {

using namespace std::chrono_literals;

// A text of `size` bytes whose content tells its place apart from any other's.
std::string text_of(std::size_t size, char tag) {
  std::string text(size, tag);
  for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
  return text;
}

// A socket opened to the fake relay (TLS when `tls` is given), with a read pending all along, as the socket
// loop keeps one: the WebSocket pings of the relay are answered only then.
struct Client {
  std::optional<WsSocket> socket;
  runtime::JoinHandle reader;
  std::atomic<bool> read_ended{false};

  Client(test::FakeRelay& relay, const test::FakeService* tls) {
    auto url = socket_url(relay.relay_url(), "org-1", "dev-1", relay.issue_ticket("dev-1"));
    EXPECT_TRUE(url);
    WsSettings settings;
    if (tls) {
      settings.ca_file = tls->ca_file();
      settings.resolve["localhost:" + std::to_string(relay.port())] = "127.0.0.1";
    }
    auto opened = runtime::block_on(ws_connect(*url, settings));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    socket = *opened;
    reader = runtime::spawn_joinable(read_all(*socket, &read_ended));
  }
  ~Client() {
    if (!socket) return;
    socket->shutdown();
    runtime::block_on(reader.wait());
  }

  static asio::awaitable<void> read_all(WsSocket socket, std::atomic<bool>* ended) {
    for (;;) {
      auto event = co_await socket.read();
      if (!std::holds_alternative<WsText>(event) && !std::holds_alternative<WsBinary>(event)) break;
    }
    *ended = true;
  }

  std::expected<void, std::string> write(std::vector<std::string> texts) {
    return runtime::block_on(socket->write_texts(std::move(texts)));
  }
};

TEST(WebSocket, MessagesWrittenTogetherArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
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
    test::FakeService service({.tls = true, .hosts = {}});
    test::FakeRelay relay({.tls_from = tls ? &service : nullptr, .ack_hello = false});
    Client client(relay, tls ? &service : nullptr);
    ASSERT_TRUE(client.socket);
    auto connection = relay.next_connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client.write({"hello"}));
    ASSERT_EQ(connection->hello(), "hello");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " (tls)" : " (plain)"));
      auto written = client.write(c.texts);
      ASSERT_TRUE(written) << written.error();
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        auto text = connection->next_text();
        ASSERT_TRUE(text) << "message " << i << " did not arrive";
        EXPECT_EQ(text->size(), c.texts[i].size()) << "message " << i;
        EXPECT_TRUE(*text == c.texts[i]) << "message " << i << " differs";
      }
    }
    EXPECT_FALSE(client.read_ended);
  }
}

// The relay's WebSocket pings are answered by the client library itself, on its own writes: batches written
// meanwhile never land inside a pong, and every pong carries its ping's payload.
TEST(WebSocket, BatchesAndTheAnswersToPingsDoNotMix) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::FakeService service({.tls = true, .hosts = {}});
    test::FakeRelay relay({.tls_from = tls ? &service : nullptr, .ack_hello = false});
    Client client(relay, tls ? &service : nullptr);
    ASSERT_TRUE(client.socket);
    auto connection = relay.next_connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client.write({"hello"}));
    ASSERT_TRUE(connection->hello());
    constexpr int rounds = 60;
    std::vector<std::string> sent;
    for (int i = 0; i < rounds; ++i) {
      connection->send_ping("p" + std::to_string(i));
      std::vector<std::string> batch = {text_of(30 + i, 'h'), text_of(i % 3 == 0 ? 200000 : 900, 'b'),
                                        "end " + std::to_string(i)};
      sent.insert(sent.end(), batch.begin(), batch.end());
      auto written = client.write(std::move(batch));
      ASSERT_TRUE(written) << written.error();
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto text = connection->next_text();
      ASSERT_TRUE(text) << "message " << i << " did not arrive";
      EXPECT_TRUE(*text == sent[i]) << "message " << i << " differs";
    }
    for (int i = 0; i < rounds; ++i) EXPECT_EQ(connection->next_pong(), "p" + std::to_string(i));
    EXPECT_FALSE(client.read_ended);
  }
}

}  // namespace
}  // namespace corvanelle::device_relay
