// The outgoing frame queue of one relay socket, and what a relayed-request task is handed with it.
//
// Frames that tasks send reach the socket through one first-in-first-out queue of frame texts, which the
// socket loop alone drains. Every task gets a sending side of its own with a budget: a sender whose frames
// waiting to be written reach the budget waits before it queues more, so a slow socket slows the task (and
// the local server it reads from) instead of growing memory. When the socket is over, the queue is closed:
// waiting and later sends return false and their frames are dropped, silently. A send abandoned while it waits
// queues nothing.
//
// This is not runtime::MessageQueue, which bounds the items of its one producer: here many senders share the
// queue and each one's waiting bytes are bounded apart, so that one request's long answer waits for the socket
// without holding back the frames of the others; one sender is closed alone (an aborted request) while the
// queue goes on; and the socket loop never waits on the queue itself (`on_push` wakes it, beside its other
// sources).
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay_protocol/frames.hpp"
#include "runtime/semaphore.hpp"

namespace corvanelle::relay_protocol {

namespace asio = boost::asio;

// Bytes of frame text one relayed request may have waiting in the queue (a frame is always admitted when
// none of its sender's frames is waiting, whatever its size).
inline constexpr std::size_t request_queue_budget = 1024 * 1024;

// At most this many relayed requests do work at a time on one socket.
inline constexpr std::size_t request_permits = 16;
// At most this many of them for one local server (one connection id): a server that never answers leaves
// the other permits to the other servers.
inline constexpr std::size_t server_request_permits = 12;
// At most this many server-push streams (relayed GETs, which may last as long as the socket) at a time on one
// socket. They are counted apart from the request permits, so that open streams never hold back the POSTs.
inline constexpr std::size_t push_stream_permits = 16;

namespace detail {
struct OutgoingState;
struct SenderState;
}  // namespace detail

// One sending side. Copies share the sender (and its budget).
class FrameSender {
 public:
  FrameSender() = default;  // a sender without a queue: every send is dropped

  // Queues one frame text, after waiting while this sender's frames already waiting fill its budget.
  // False (and the text dropped) when the queue is closed or this sender was closed.
  asio::awaitable<bool> send(std::string text) const;
  // The frame written with write_c2s_frame, then queued.
  asio::awaitable<bool> send(const C2S& frame) const;

  // Drops every later frame of this sender (frames already queued stay) and ends its waits.
  void close() const;
  bool is_closed() const;

 private:
  friend class OutgoingQueue;
  std::shared_ptr<detail::OutgoingState> queue_;
  std::shared_ptr<detail::SenderState> self_;
};

// The socket loop's side of the queue.
class OutgoingQueue {
 public:
  // `on_push` is called (on the sending thread, without any lock held) after each frame is queued.
  explicit OutgoingQueue(std::function<void()> on_push = {});
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;
  ~OutgoingQueue();  // closes the queue

  // A new sending side with its own budget of waiting bytes.
  FrameSender sender(std::size_t budget = request_queue_budget);
  // The loop's own sending side (pongs and cancel answers), never made to wait.
  FrameSender unbounded_sender() { return sender(std::numeric_limits<std::size_t>::max()); }

  // The next text in queue order, which gives its bytes back to its sender's budget; nullopt when empty.
  std::optional<std::string> try_pop();
  bool empty() const;

  // Ends the queue: queued texts are dropped, waiting and later sends return false.
  void close();

 private:
  std::shared_ptr<detail::OutgoingState> state_;
};

// What the socket loop hands each relayed-request task besides the request and the states it works with:
// the task is started as `task(s2c::HttpRequest, RelayedRequestContext, bridge::BridgeEnv)`, takes one
// permit before any work (and drops the request without a frame when the permits are closed), and writes its
// answer frames through `out`.
struct RelayedRequestContext {
  FrameSender out;                                   // the task's own sending side of the outgoing queue
  std::shared_ptr<runtime::AsyncSemaphore> permits;  // shared by the socket's tasks; closed when it ends
  // What a relayed GET takes instead of a request permit (`push_stream_permits` of them, shared and closed like
  // `permits`); without it a GET takes a request permit.
  std::shared_ptr<runtime::AsyncSemaphore> stream_permits;
  std::string org;  // the relay's organisation: only servers registered for it are reached
  // The share of `permits` of the request's server (`server_request_permits` of them, for every request of the
  // socket to that connection id; closed like `permits`); without it only `permits` bounds the request.
  std::shared_ptr<runtime::AsyncSemaphore> server_permits;
};

// What a relayed request holds while it does work.
struct RequestPermit {
  runtime::AsyncSemaphore::Permit server;  // none for a push stream, or without a server share
  runtime::AsyncSemaphore::Permit shared;
};

// Waits for what a relayed request needs before any work. A push stream takes one of `stream_permits` (when
// given). Any other request takes one of its server's permits first and only then one of `permits`: a request
// over its server's share waits without holding a permit that another server's request could use. None when
// the permits are closed (the socket is over).
asio::awaitable<std::optional<RequestPermit>> acquire_request_permit(const RelayedRequestContext& context,
                                                                    bool push_stream);

}  // namespace corvanelle::relay_protocol
