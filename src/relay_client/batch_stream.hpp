// The layer beneath the relay socket's WebSocket stream (above TLS) and the batched write it serves: several
// text messages framed by the WebSocket stream itself and sent in one write. Only websocket.cpp and the tests
// of this layer include it (it brings in Beast).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvanelle::relay_client {
namespace asio = boost::asio;
}

namespace corvanelle::relay_client::detail {

// Follows the bytes read from the relay: the HTTP head of the opening handshake, then each frame's header and
// payload, so that the end of the connection can be placed: between two messages (the relay went), or inside
// a frame or a fragmented message (the connection was lost on the way). It also notes a close frame read
// whole: the relay's close, whatever became of the connection after it.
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
        if (payload_left_ == 0 && in_close_) close_read_ = true;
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

  // Whether a close frame was read whole.
  bool close_read() const { return close_read_; }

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
    in_close_ = (header_[0] & 0x0f) == 0x8;
    if (in_close_ && length == 0) close_read_ = true;
    payload_left_ = length;
    header_size_ = 0;
  }

  bool in_head_ = true;
  std::size_t matched_ = 0;  // of the head's end
  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;
  bool in_close_ = false;  // the frame being read is a close frame
  bool close_read_ = false;
};

// The layer beneath the WebSocket stream: it passes reads (which the tracker follows) and writes through, and
// while `gathering` it keeps what the WebSocket stream writes instead, reporting it written at once. What was
// kept leaves in front of the next write made once gathering has stopped, whichever of the stream's writes
// that is (a message, or a pong or close frame of the stream's own): the WebSocket stream makes one write at a
// time and holds its write lock meanwhile, so kept bytes always end on a frame's end and never land inside
// another frame. A teardown sends what is kept first, so that a close frame answered while gathering leaves.
// A teardown lasts at most `teardown_limit`: the close handshake's end waits for the peer to end the
// connection, and a peer that sends its close frame and then holds the connection open would otherwise hold
// the read (and every write behind it) for good. When the time is up the connection is dropped.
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
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        TrackedRead<MutableBuffers>{this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        LeadingWrite<ConstBuffers>{this, buffers}, token, next_);
  }

  // Sends what is kept (when anything is), then tears the next layer down.
  template <class Handler>
  void async_flush_and_teardown(boost::beast::role_type role, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(FlushedTeardown{this, role}, handler, next_);
  }
  void flush_and_teardown(boost::beast::role_type role, boost::system::error_code& ec) {
    if (!kept_.empty()) {
      asio::write(next_, asio::buffer(kept_), ec);
      kept_.clear();
      if (ec) return;
    }
    using boost::beast::websocket::teardown;
    teardown(role, next_, ec);
  }

  bool gathering = false;
  FrameTracker tracker;  // of every byte read
  std::chrono::milliseconds teardown_limit{1000};

  // Whether bytes are kept that no write has sent yet.
  bool holds_kept() const { return !kept_.empty(); }
  // Forgets the kept bytes: a batch that failed is not sent later in front of another write.
  void drop_kept() { kept_.clear(); }
  // The error of a write that carried kept bytes and failed since the last call (which clears it).
  boost::system::error_code take_kept_error() { return std::exchange(kept_error_, {}); }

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
      for (const auto b : boost::beast::buffers_range(boost::beast::buffers_prefix(n, buffers))) {
        stream->tracker.feed(std::string_view(static_cast<const char*>(b.data()), b.size()));
      }
      self.complete(ec, n);
    }
  };

  // Gathering: the buffers kept, and reported written (never from within the call). Otherwise, without kept
  // bytes, one write of the next layer; with them, the kept bytes and the buffers written whole, and the
  // buffers' size reported as written.
  template <class ConstBuffers>
  struct LeadingWrite {
    BatchStream* stream;
    ConstBuffers buffers;
    enum class Step { start, kept, passed, led } step = Step::start;
    std::size_t own = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          break;
        case Step::kept:
          self.complete({}, own);
          return;
        case Step::passed:
          self.complete(ec, n);
          return;
        case Step::led:
          if (ec) stream->kept_error_ = ec;
          self.complete(ec, ec ? 0 : own);
          return;
      }
      own = asio::buffer_size(buffers);
      auto& kept = stream->kept_;
      if (stream->gathering) {
        step = Step::kept;
        for (const auto b : boost::beast::buffers_range_ref(buffers)) kept.append(static_cast<const char*>(b.data()), b.size());
        asio::post(std::move(self));
        return;
      }
      if (kept.empty()) {
        step = Step::passed;
        stream->next_.async_write_some(buffers, std::move(self));
        return;
      }
      step = Step::led;
      auto& out = stream->out_;
      out = std::move(kept);
      kept.clear();
      out.reserve(out.size() + own);
      for (const auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      asio::async_write(stream->next_, asio::buffer(out), std::move(self));
    }
  };

  struct FlushedTeardown {
    BatchStream* stream;
    boost::beast::role_type role;
    enum class Step { start, flushed, torn_down } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (step == Step::start) stream->start_teardown_limit();
      if (step == Step::start && !stream->kept_.empty()) {
        step = Step::flushed;
        stream->out_ = std::move(stream->kept_);
        stream->kept_.clear();
        asio::async_write(stream->next_, asio::buffer(stream->out_), std::move(self));
        return;
      }
      if (step == Step::torn_down || ec) {
        stream->teardown_timer_->cancel();
        self.complete(ec);
        return;
      }
      step = Step::torn_down;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream->next_, std::move(self));
    }
  };

  // Drops the connection when the teardown begun now outlasts its limit.
  void start_teardown_limit() {
    if (!teardown_timer_) teardown_timer_.emplace(next_.get_executor());
    teardown_timer_->expires_after(teardown_limit);
    // An expiry already queued when the teardown ends is not cancelled; the token tells it whether the stream
    // is still there.
    teardown_timer_->async_wait([this, alive = std::weak_ptr<void>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired()) return;  // cancelled (the teardown ended, or the stream is gone), or gone
      boost::beast::get_lowest_layer(next_).close();
    });
  }

  Next next_;
  std::optional<asio::steady_timer> teardown_timer_;  // destroyed before the layer it drops
  std::shared_ptr<void> alive_ = std::make_shared<char>();
  std::string kept_;
  boost::system::error_code kept_error_;
  std::string out_;  // what a led write or a teardown sends; one write is in progress at a time
};

template <class Next>
void teardown(boost::beast::role_type role, BatchStream<Next>& stream, boost::system::error_code& ec) {
  stream.flush_and_teardown(role, ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchStream<Next>& stream, Handler&& handler) {
  stream.async_flush_and_teardown(role, std::forward<Handler>(handler));
}

// Text messages, in order, on a WebSocket stream over a BatchStream: all but the last framed by the stream
// and kept, then sent with the last one in one write. One error (the first) when any of them was not sent:
// none is reported sent that did not leave whole.
template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_batch(Ws& ws, std::vector<std::string> texts) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  if (texts.empty()) co_return std::expected<void, std::string>{};
  auto& batch = ws.next_layer();
  ws.text(true);
  batch.gathering = true;
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(texts[i]), use);
    if (ec) {
      batch.gathering = false;
      batch.drop_kept();
      co_return std::unexpected(ec.message());
    }
  }
  batch.gathering = false;
  auto [ec, n] = co_await ws.async_write(asio::buffer(texts.back()), use);
  const auto kept_error = batch.take_kept_error();
  const bool unsent = batch.holds_kept();
  batch.drop_kept();
  if (ec) co_return std::unexpected(ec.message());
  if (kept_error) co_return std::unexpected(kept_error.message());
  if (unsent) co_return std::unexpected(std::string("the connection is closing"));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvanelle::relay_client::detail
