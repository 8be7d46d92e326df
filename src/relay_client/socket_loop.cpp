#include "relay_client/socket_loop.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/app_config.hpp"
#include "local_mcp/presence.hpp"
#include "relay_protocol/outgoing.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace corvanelle::relay_client {

namespace {

using SteadyClock = std::chrono::steady_clock;

const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::relay");


// Wakes the loop when any of its sources has something. A poke from any thread completes the loop's wait;
// on the loop's own strand (the reader, the ticker, the watchers) the loop goes on at once, inside the poke,
// without a round through the pool's queue. Pokes that come while the loop is busy collapse into one. The
// keepalive tick is a source too: the ticker pokes at the next tick's time, which the loop moves on the same
// strand.
// It is not a wait of runtime/waiters.hpp, which would serve as well but resumes a woken wait through its
// executor's queue, never inside the wake: every relayed frame passes through the loop, and going on inside a
// poke made on the loop's strand saves that round on the relay's round trip (bench/relay). Only the loop
// waits here, so the waker holds one wait, not a list.
struct Waker {
  // The loop's suspended wait, whatever the type of its handler.
  struct Wait {
    virtual ~Wait() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct WaitOf final : Wait {
    explicit WaitOf(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };
  using Handler = std::unique_ptr<Wait>;

  explicit Waker(asio::any_io_executor ex) : strand(ex), tick_timer(ex) {}
  asio::any_io_executor strand;  // the loop's
  asio::steady_timer tick_timer;
  SteadyClock::time_point next_tick;
  bool done = false;

  std::mutex mutex;
  bool pending = false;  // a poke that came while the loop was not waiting
  Handler waiting;       // the loop's wait

  void poke() {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (!waiting) {
        pending = true;
        return;
      }
      handler = std::exchange(waiting, nullptr);
    }
    resume(std::move(handler), {});
  }

  asio::awaitable<void> wait() {
    {
      std::lock_guard lock(mutex);
      if (std::exchange(pending, false)) co_return;
    }
    auto start = [this](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cancel_wait(); });
      {
        std::lock_guard lock(mutex);
        if (!std::exchange(pending, false)) {
          waiting = std::make_unique<WaitOf<decltype(handler)>>(std::move(handler));
          return;
        }
      }
      // Poked meanwhile from another thread: the wait ends, but never inside its own start.
      asio::post(strand, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
    co_await std::move(op);
  }

  // On the loop's strand.
  void move_tick(SteadyClock::time_point when) {
    next_tick = when;
    tick_timer.cancel();
  }
  void finish() {
    done = true;
    tick_timer.cancel();
  }

 private:
  // Runs the handler on the loop's strand: inline when called there, else queued to it.
  void resume(Handler handler, boost::system::error_code ec) {
    asio::dispatch(strand, [h = std::move(handler), ec] { h->complete(ec); });
  }
  // The loop's task was aborted during its wait.
  void cancel_wait() {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      handler = std::exchange(waiting, nullptr);
    }
    if (!handler) return;
    asio::post(strand, [h = std::move(handler)] { h->complete(asio::error::operation_aborted); });
  }
};

asio::awaitable<void> tick(std::shared_ptr<Waker> waker) {
  while (!waker->done) {
    const auto when = waker->next_tick;
    waker->tick_timer.expires_at(when);
    auto [ec] = co_await waker->tick_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waker->done) co_return;
    if (ec || waker->next_tick != when) continue;  // the tick was moved
    // The loop may take the tick inside the poke; else until it has taken it and moved the next one.
    waker->poke();
    while (!waker->done && waker->next_tick == when) {
      waker->tick_timer.expires_at(SteadyClock::time_point::max());
      co_await waker->tick_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The one message the reader has read ahead; the reader waits for the loop to take it before reading on.
// The loop never waits on it (it waits on the waker, which the reader pokes), so it takes with try_pop.
using Inbox = runtime::MessageQueue<WsEvent>;
constexpr std::size_t inbox_capacity = 1;

bool is_last(const WsEvent& event) {
  return !std::holds_alternative<WsText>(event) && !std::holds_alternative<WsBinary>(event);
}

asio::awaitable<void> read_socket(WsSocket socket, std::shared_ptr<Inbox> inbox, std::shared_ptr<Waker> waker) {
  for (;;) {
    WsEvent event = co_await socket.read();
    const bool last = is_last(event);
    if (!co_await inbox->push(std::move(event))) co_return;  // the loop is over
    waker->poke();
    if (last) co_return;
  }
}

asio::awaitable<void> watch_stop(runtime::CancelReceiver stop, runtime::CancelReceiver done,
                                 std::shared_ptr<Waker> waker) {
  auto stopped_wait = stop.wait();
  const bool stopped = co_await runtime::race(std::move(stopped_wait), done);
  if (stopped) waker->poke();
}

asio::awaitable<void> watch_nudge(runtime::CounterReceiver nudge, runtime::CancelReceiver done,
                                  std::shared_ptr<Waker> waker) {
  for (;;) {
    auto next_change = nudge.changed();
    auto changed = co_await runtime::race(std::move(next_change), done);
    if (!changed) co_return;  // the socket is over
    waker->poke();
    if (!*changed) co_return;  // closed
  }
}

struct Running {
  runtime::JoinHandle task;
  relay_protocol::FrameSender out;
};
using InFlight = std::map<std::string, Running, std::less<>>;

void abort_request(Running& running) {
  running.out.close();  // nothing more of it reaches the socket
  running.task.abort();
}

void abort_in_flight(InFlight& in_flight) {
  for (auto& [id, running] : in_flight) abort_request(running);
  in_flight.clear();
}

// The socket is over: requests still waiting for a permit are refused first (so that the permits the
// aborted ones give back start nothing), then every request is aborted.
struct Permits {
  std::shared_ptr<runtime::AsyncSemaphore> requests =
      std::make_shared<runtime::AsyncSemaphore>(relay_protocol::request_permits);
  std::shared_ptr<runtime::AsyncSemaphore> streams =
      std::make_shared<runtime::AsyncSemaphore>(relay_protocol::push_stream_permits);
  // Each server's share of the request permits, by connection id.
  std::map<std::string, std::shared_ptr<runtime::AsyncSemaphore>, std::less<>> servers;

  // The share of the server a request goes to. Shares that no request holds or waits for any more go.
  std::shared_ptr<runtime::AsyncSemaphore> server_share(const std::string& connection_id) {
    std::erase_if(servers, [](const auto& entry) {
      return entry.second.use_count() == 1 && entry.second->available() == relay_protocol::server_request_permits;
    });
    auto& share = servers[connection_id];
    if (!share) share = std::make_shared<runtime::AsyncSemaphore>(relay_protocol::server_request_permits);
    return share;
  }
};

void end_requests(Permits& permits, InFlight& in_flight) {
  permits.requests->close();
  permits.streams->close();
  for (auto& [id, share] : permits.servers) share->close();
  abort_in_flight(in_flight);
}

void sweep_finished_requests(InFlight& in_flight) {
  std::erase_if(in_flight, [](const auto& entry) { return entry.second.task.is_finished(); });
}

std::string http_error(std::string request_id, relay_protocol::HttpErrorCode code, std::string message) {
  return relay_protocol::write_c2s_frame(relay_protocol::c2s::HttpError{relay_protocol::protocol_version, std::move(request_id), code,
                                                      std::move(message)});
}

// The frames waiting in the queue, in order, up to about `batch_bytes` (one frame at least).
constexpr std::size_t batch_bytes = 1024 * 1024;

std::vector<std::string> take_batch(relay_protocol::OutgoingQueue& queue) {
  std::vector<std::string> batch;
  std::size_t bytes = 0;
  while (bytes < batch_bytes) {
    auto text = queue.try_pop();
    if (!text) break;
    bytes += text->size();
    batch.push_back(std::move(*text));
  }
  return batch;
}

RelayOutcome ended(std::string reason) { return {RelayOutcome::Kind::ended, std::move(reason)}; }
RelayOutcome reconnect(std::string reason) { return {RelayOutcome::Kind::reconnect, std::move(reason)}; }

// How the socket ended, when the event is its end: the relay's close (4002 asks for a reconnect), the
// stream's end between two messages, the connection lost inside one, or a read error.
std::optional<RelayOutcome> end_of(const WsEvent& event) {
  if (std::holds_alternative<WsEnd>(event)) return ended("relay closed the socket");
  if (const auto* failure = std::get_if<WsFailure>(&event)) {
    if (failure->lost) return ended(fmt::format("relay connection lost: {}", failure->message));
    return ended(fmt::format("socket error: {}", failure->message));
  }
  if (const auto* closed = std::get_if<WsClosed>(&event)) {
    if (!closed->code) return ended("close");
    auto reason = fmt::format("close {}: {}", *closed->code, closed->reason);
    if (*closed->code == 4002) return reconnect(std::move(reason));
    return ended(std::move(reason));
  }
  return std::nullopt;
}

// A write failed. When that is because the relay was closing the socket meanwhile, the reader brings its
// close (or end) soon: that is the true account of the end, and the one reported. Messages read meanwhile
// are dropped; the socket is over.
asio::awaitable<RelayOutcome> after_write_failure(std::shared_ptr<Inbox> inbox, std::chrono::milliseconds limit,
                                                  RelayOutcome failure) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto until = SteadyClock::now() + limit;
  for (;;) {
    if (auto event = inbox->try_pop()) {
      // A read cut short by the failed write itself tells nothing more than the write's error.
      if (const auto* cut = std::get_if<WsFailure>(&*event); cut && cut->aborted) co_return failure;
      if (auto end = end_of(*event)) co_return std::move(*end);
    }
    if (SteadyClock::now() >= until) co_return failure;
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::string describe_unreadable(const json::ReadError& error) {
  // The kind is the message up to its first quoted or variable part, which may repeat the frame's text.
  std::string_view kind = error.message;
  kind = kind.substr(0, kind.find_first_of(":`,\"'"));
  while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
  if (error.line == 0) return std::string(kind);
  return fmt::format("{} at line {} column {}", kind, error.line, error.column);
}

asio::awaitable<RelayOutcome> run_socket_loop(WsSocket socket, const RelayContext& app, SocketLoopInputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto& state = *app.state;
  const auto& timings = app.timings;
  auto waker = std::make_shared<Waker>(ex);
  relay_protocol::OutgoingQueue queue([waker] { waker->poke(); });
  const relay_protocol::FrameSender own = queue.unbounded_sender();
  Permits permits;
  InFlight in_flight;
  auto inbox = std::make_shared<Inbox>(inbox_capacity);
  auto [done_tx, done_rx] = runtime::cancel_pair();

  // However the loop ends (returned, or its task aborted): no relayed request survives the socket, waiting
  // ones are dropped, the queue goes, the helpers end and the connection is dropped.
  struct Cleanup {
    InFlight& in_flight;
    relay_protocol::OutgoingQueue& queue;
    Permits& permits;
    runtime::CancelSender& done;
    Inbox& inbox;
    Waker& waker;
    const WsSocket& socket;
    ~Cleanup() {
      end_requests(permits, in_flight);
      queue.close();
      done.cancel();
      inbox.close_receiver();
      waker.finish();
      socket.shutdown();
    }
  } cleanup{in_flight, queue, permits, done_tx, *inbox, *waker, socket};

  // The keepalive counts from the socket's opening.
  auto last_tick = app.clock();
  waker->next_tick = SteadyClock::now() + timings.keepalive_tick;

  // Opening: the hello, which covers every nudge that came before it.
  relay_protocol::c2s::Hello hello;
  hello.device_id = in.device_id;
  hello.connections = co_await local_mcp::hosted_connections(state, in.org);
  hello.app.version = std::string(config::version);
  {
    std::string text = relay_protocol::write_c2s_frame(hello);
    auto written = co_await socket.write_text(std::move(text));
    if (!written) co_return ended(fmt::format("hello send failed: {}", written.error()));
  }
  in.nudge.mark_seen();

  asio::co_spawn(ex, read_socket(socket, inbox, waker), asio::detached);
  asio::co_spawn(ex, tick(waker), asio::detached);
  asio::co_spawn(ex, watch_stop(in.stop, done_rx, waker), asio::detached);
  asio::co_spawn(ex, watch_nudge(in.nudge, done_rx, waker), asio::detached);

  std::optional<std::chrono::nanoseconds> ping_sent_at;
  bool ping_outstanding = false;
  std::uint32_t missed_pings = 0;

  for (;;) {
    // 1. The keepalive tick.
    if (SteadyClock::now() >= waker->next_tick) {
      const auto now = app.clock();
      waker->move_tick(SteadyClock::now() + timings.keepalive_tick);
      const auto elapsed = now - last_tick;
      last_tick = now;
      if (elapsed >= timings.clock_jump) {
        end_requests(permits, in_flight);
        co_await socket.close(timings.close_grace);
        co_return reconnect("clock jumped (wake from sleep)");
      }
      if (ping_outstanding && now - *ping_sent_at >= timings.pong_window) {
        ping_outstanding = false;
        ++missed_pings;
        if (missed_pings >= timings.missed_pong_limit) {
          end_requests(permits, in_flight);
          co_await socket.close(timings.close_grace);
          co_return reconnect(fmt::format("no pong to {} consecutive pings", timings.missed_pong_limit));
        }
      }
      if (!ping_sent_at || now - *ping_sent_at >= timings.ping_interval) {
        ping_sent_at = now;
        ping_outstanding = true;
        std::string ping(relay_protocol::keepalive_ping);
        auto written = co_await socket.write_text(std::move(ping));
        if (!written) {
          RelayOutcome failure = ended(fmt::format("ping send failed: {}", written.error()));
          co_return co_await after_write_failure(inbox, timings.close_grace, std::move(failure));
        }
      }
      continue;
    }

    // 2. The stop signal, changed or closed.
    if (in.stop.is_cancelled()) {
      end_requests(permits, in_flight);
      co_await socket.close(timings.close_grace);
      co_return RelayOutcome{RelayOutcome::Kind::stop, {}};
    }

    // 3. The nudge: one update with the list of this moment, however many nudges came.
    if (in.nudge.has_changed()) {
      in.nudge.mark_seen();
      relay_protocol::c2s::ConnectionsUpdate update;
      update.connections = co_await local_mcp::hosted_connections(state, in.org);
      std::string text = relay_protocol::write_c2s_frame(update);
      auto written = co_await socket.write_text(std::move(text));
      if (!written) {
        RelayOutcome failure = ended(fmt::format("send failed: {}", written.error()));
        co_return co_await after_write_failure(inbox, timings.close_grace, std::move(failure));
      }
      continue;
    }

    // 4. Queued frames, in queue order. Frames queued together (a short answer's response, body and end)
    // leave in one write.
    if (auto batch = take_batch(queue); !batch.empty()) {
      auto written = co_await socket.write_texts(std::move(batch));
      if (!written) {
        RelayOutcome failure = ended(fmt::format("send failed: {}", written.error()));
        co_return co_await after_write_failure(inbox, timings.close_grace, std::move(failure));
      }
      continue;
    }

    // 5. What the socket delivered.
    if (auto taken = inbox->try_pop()) {
      WsEvent event = std::move(*taken);
      if (!std::holds_alternative<WsClosed>(event)) {
        if (auto end = end_of(event)) co_return std::move(*end);
      }
      sweep_finished_requests(in_flight);
      if (std::holds_alternative<WsClosed>(event)) {
        end_requests(permits, in_flight);
        co_return *end_of(event);
      }
      const auto* text = std::get_if<WsText>(&event);
      if (text == nullptr) continue;  // binary: ignored
      auto frame = relay_protocol::read_s2c_frame(text->text);
      if (!frame) {
        logger->warn("relay: unreadable frame ({})", describe_unreadable(frame.error()));
        continue;
      }
      if (auto* request = std::get_if<relay_protocol::s2c::HttpRequest>(&*frame)) {
        std::string id = request->request_id;
        if (auto running = in_flight.find(id); running != in_flight.end()) {
          // The relay reused the id of a request in progress: that one ends, it is not left unobserved.
          abort_request(running->second);
          in_flight.erase(running);
          logger->warn("relay: a request came under the id of one in progress; the earlier one was aborted");
        }
        if (in_flight.size() >= max_requests_in_flight || !app.request_task) {
          std::string refusal = http_error(std::move(id), relay_protocol::HttpErrorCode::upstream_error,
                                           app.request_task ? "too many relayed requests in progress"
                                                            : "relayed requests are not served by this device");
          co_await own.send(std::move(refusal));
          continue;
        }
        relay_protocol::FrameSender out = queue.sender();
        relay_protocol::RelayedRequestContext context{out, permits.requests, permits.streams, in.org,
                                             permits.server_share(request->connection_id)};
        auto task = app.request_task(std::move(*request), std::move(context), app.bridge_env());
        in_flight.emplace(std::move(id), Running{runtime::spawn_joinable(std::move(task)), std::move(out)});
      } else if (const auto* cancel = std::get_if<relay_protocol::s2c::Cancel>(&*frame)) {
        auto running = in_flight.find(cancel->request_id);
        if (running == in_flight.end()) continue;
        abort_request(running->second);
        in_flight.erase(running);
        std::string cancelled = http_error(cancel->request_id, relay_protocol::HttpErrorCode::cancelled, "cancelled by relay");
        co_await own.send(std::move(cancelled));
      } else if (std::holds_alternative<relay_protocol::s2c::Ping>(*frame)) {
        std::string pong = relay_protocol::write_c2s_frame(relay_protocol::c2s::Pong{});
        co_await own.send(std::move(pong));
      } else if (const auto* ack = std::get_if<relay_protocol::s2c::HelloAck>(&*frame)) {
        logger->info("relay: hello_ack, {} hosted connection(s)", ack->hosted.size());
        co_await relay_protocol::mark_relay_connected(in.status, in.generation);
        co_await local_mcp::set_presence_if_current(state, app.relay->slot, in.status, in.generation, in.org, true);
      } else if (const auto* revoked = std::get_if<relay_protocol::s2c::ConnectionRevoked>(&*frame)) {
        auto released = co_await local_mcp::on_connection_revoked(state, in.org, revoked->connection_id);
        if (!released) {
          logger->info("relay: connection_revoked for unknown connection {}; ignored", revoked->connection_id);
        }
      } else if (std::holds_alternative<relay_protocol::s2c::Pong>(*frame)) {
        ping_outstanding = false;
        missed_pings = 0;
      }
      continue;
    }

    co_await waker->wait();
  }
}

}  // namespace corvanelle::relay_client
