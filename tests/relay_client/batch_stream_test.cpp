// The batching layer beneath the relay socket's WebSocket stream, on Beast's in-memory test streams, the way
// Beast tests its own streams: every I/O step of the device's side failed in turn. Each failure surfaces as an
// error, nothing hangs, and a batch reported sent reached the peer whole; a close frame answered while a batch
// is being gathered still leaves.
#include "relay_client/batch_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

namespace corvanelle::relay_client::detail {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TestStream = beast::test::stream;
using DeviceWs = websocket::stream<BatchStream<TestStream>>;
using RelayWs = websocket::stream<TestStream>;
using Written = std::expected<void, std::string>;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::string text_of(std::size_t size, char tag) {
  std::string text(size, tag);
  for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
  return text;
}

// What the relay's side does once it has accepted the device.
enum class Relay {
  ping_then_read,  // pings once ("p"), then reads messages until the connection ends
  close,           // starts the close handshake at once
};

// One connection on in-memory streams, run until nothing is left to do (no clock: every step is a posted
// handler, so what has not ended then never will). The device opens, writes `texts` as one batch with a read
// pending meanwhile (which answers the relay's pings and close), and then drops its connection.
struct Outcome {
  std::optional<Written> written;    // the batch's result; absent: the batch never ended
  bool opened = false;               // the opening handshake succeeded
  bool read_failed = false;          // the device's pending read failed before the device dropped the connection
  bool relay_done = false;           // the relay's side ended
  std::vector<std::string> received;  // by the relay, whole messages in order
  std::vector<std::string> pongs;     // received by the relay
  std::optional<boost::system::error_code> relay_close;  // the relay's close handshake, when it started one
  std::size_t steps = 0;             // I/O steps of the device's side
};

Outcome run(const std::vector<std::string>& texts, Relay relay_does, beast::test::fail_count* fail) {
  Outcome out;
  asio::io_context io;
  TestStream device_io = fail ? TestStream(io, *fail) : TestStream(io);
  TestStream relay_io(io);
  device_io.connect(relay_io);
  // Small steps: the handshake, the frames and the batch's one write each take several.
  device_io.read_size(64);
  device_io.write_size(512);
  DeviceWs device(std::move(device_io));
  device.write_buffer_bytes(1024);  // a message longer than this is masked and written piece by piece
  device.auto_fragment(false);
  RelayWs relay(std::move(relay_io));
  bool dropping = false;

  auto relay_side = [&]() -> asio::awaitable<void> {
    auto [refused] = co_await relay.async_accept(use);
    if (!refused) {
      relay.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) out.pongs.emplace_back(payload);
      });
      if (relay_does == Relay::close) {
        auto [closed] = co_await relay.async_close(websocket::close_code::normal, use);
        out.relay_close = closed;
      } else {
        co_await relay.async_ping("p", use);
        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, n] = co_await relay.async_read(buffer, use);
          if (ec) break;
          out.received.push_back(beast::buffers_to_string(buffer.data()));
          buffer.consume(buffer.size());
        }
      }
    }
    beast::get_lowest_layer(relay).close();
    out.relay_done = true;
  };
  auto pending_read = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await device.async_read(buffer, use);
      if (ec) {
        out.read_failed = !dropping;
        co_return;
      }
      buffer.consume(buffer.size());
    }
  };
  auto drop = [&] {
    dropping = true;
    beast::get_lowest_layer(device).close();
  };
  auto device_side = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await device.async_handshake("localhost", "/relay", use);
    if (ec) {
      out.written = std::unexpected("handshake: " + ec.message());
      drop();
      co_return;
    }
    out.opened = true;
    // The batch starts first, and the read right behind it: what the relay sent meanwhile is answered while
    // the batch is gathered.
    asio::co_spawn(io, write_batch(device, texts), [&](std::exception_ptr, Written written) {
      out.written = std::move(written);
      drop();
    });
    co_await pending_read();
  };
  asio::co_spawn(io, relay_side(), asio::detached);
  asio::co_spawn(io, device_side(), asio::detached);
  io.poll();
  const auto& lowest = beast::get_lowest_layer(device);
  out.steps = lowest.nread() + lowest.nwrite();
  // Whatever is still pending (only when something hung) ends before the streams go.
  beast::get_lowest_layer(device).close();
  beast::get_lowest_layer(relay).close();
  io.restart();
  io.poll();
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> texts;
};

std::vector<Case> cases() {
  return {
      {"a short answer: response, body, end", {text_of(60, 'r'), text_of(1400, 'b'), text_of(40, 'e')}},
      // Each length form of a frame header (7 bits, 16 bits, 64 bits), an empty message, and messages longer
      // than the write buffer, first and last.
      {"lengths at the header's limits",
       {text_of(3000, 'x'), text_of(125, 'a'), text_of(126, 'b'), text_of(0, 'e'), text_of(65536, 'd')}},
  };
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(BatchStream, EachFailedStepSurfacesAsAnErrorAndNoBatchIsReportedSentUnlessItArrivedWhole) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    bool clean = false;
    int batches_failed = 0;  // runs whose failure came once the socket was open and made the batch fail
    // A fail count of n fails the n-th step (from 1) and every one after it.
    std::size_t n = 1;
    for (; !clean && n < 5000; ++n) {
      SCOPED_TRACE("the device's I/O steps from " + std::to_string(n) + " on failed");
      beast::test::fail_count fail(n);
      const auto out = run(c.texts, Relay::ping_then_read, &fail);
      ASSERT_TRUE(out.written) << "the batch never ended";
      ASSERT_TRUE(out.relay_done) << "the relay's side never ended";
      EXPECT_TRUE(is_prefix(out.received, c.texts)) << "the relay received a message not sent, or out of order";
      if (*out.written) {
        EXPECT_EQ(out.received.size(), c.texts.size()) << "a batch reported sent did not arrive whole";
      }
      clean = out.steps < n;  // the failure never came: every step succeeded
      if (out.opened && !*out.written) ++batches_failed;
      if (!clean) {
        EXPECT_TRUE(!out.opened || !*out.written || out.read_failed) << "a failed step surfaced nowhere";
      } else {
        ASSERT_TRUE(*out.written) << out.written->error();
        EXPECT_TRUE(out.received == c.texts) << "the relay received " << out.received.size() << " of the messages";
        EXPECT_EQ(out.pongs, std::vector<std::string>{"p"});
      }
    }
    EXPECT_TRUE(clean) << "still failing after " << n << " steps";
    EXPECT_GT(batches_failed, 0) << "no failure came during the batch";
  }
}

// The relay starts closing while the device gathers a batch: the device's answer to the close frame is
// written into the gathered bytes, and the teardown that follows sends them, so the relay's close handshake
// completes.
TEST(BatchStream, AnswerToACloseGatheredDuringABatchIsSent) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(text_of(200, static_cast<char>('a' + i)));
  const auto out = run(texts, Relay::close, nullptr);
  ASSERT_TRUE(out.written) << "the batch never ended";
  ASSERT_TRUE(out.relay_close) << "the relay's close never ended";
  EXPECT_EQ(*out.relay_close, boost::system::error_code{}) << out.relay_close->message();
  EXPECT_FALSE(*out.written) << "the close came after the batch: this test no longer gathers the answer";
}

}  // namespace
}  // namespace corvanelle::relay_client::detail
