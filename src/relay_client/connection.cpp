/*
 * Runs the device relay of one organisation as a coroutine loop. Each attempt asks the gateway for
 * a ticket with the device id, builds the socket URL from the reply, connects within a deadline
 * raced against the stop signal, and hands the open socket to the socket loop. Failed attempts and
 * lost sockets pause with a jittered, doubling back-off driven by the Relay's failure count; a
 * socket that stayed open long enough resets that count. Every status and presence write carries
 * the relay's generation, and start_relay either nudges the running relay or replaces it under the
 * slot's mutex.
 */
#include "relay_client/connection.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay_client/socket_loop.hpp"
#include "json/decode.hpp"
#include "gateway/local_mcp_api.hpp"
#include "local_mcp/presence.hpp"
#include "runtime/cancel.hpp"
#include "net/loopback.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/utf8.hpp"
#include "url/url.hpp"

template <>
struct corvanelle::json::Record<corvanelle::relay_client::TicketReply> {
  using T = corvanelle::relay_client::TicketReply;
  static constexpr std::string_view name = "TicketReply";
  // Maps the JSON keys "ticket" and "relayUrl" onto TicketReply's members for json::decode.
  static constexpr auto fields = std::make_tuple(field("ticket", &T::ticket), field("relayUrl", &T::relay_url));
};

namespace corvanelle::relay_client {

namespace {

const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::relay");

// Stays at the maximum instead of wrapping to 0, which would drop the back-off back to its first
// step.
std::uint32_t saturating_increment(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The longest text the status shows as the last error.
constexpr std::size_t max_last_error_bytes = 300;

// The relay task's state and its steps.
struct Relay {
  RelayContext app;
  std::string org;
  runtime::CancelReceiver stop;
  runtime::CounterReceiver nudge;
  std::shared_ptr<relay_protocol::RelayStatusCell> status;
  // The status generation this relay was started with, passed to every status and presence write.
  std::uint64_t generation;
  // Failures in a row, fed to backoff_delay; raised after each failed attempt's pause and reset to
  // 0 after a stable socket.
  std::uint32_t failures = 0;

  // A pause raced against the stop signal; true when the relay must end.
  asio::awaitable<bool> pause(PauseKind kind, Millis duration) {
    // The observer sees the kind and length before the sleep begins.
    if (app.on_pause) app.on_pause(kind, duration);
    co_return co_await runtime::sleep_or_cancel(stop, duration);
  }
  asio::awaitable<bool> pause_backoff() {
    // The context's jitter source when one is set, else backoff_jitter.
    const Millis delay = backoff_delay(failures, app.jitter ? app.jitter() : backoff_jitter(), app.timings);
    co_return co_await pause(PauseKind::backoff, delay);
  }
  // The status, written only while this relay is the current one. The last error is kept short.
  asio::awaitable<void> set_last_error(std::string text) {
    if (text.size() > max_last_error_bytes) {
      // Cut at a character boundary at or below 297 bytes so no UTF-8 sequence is split; with the
      // "..." a 400-byte text ends at most 300 bytes long.
      text.resize(runtime::floor_char_boundary(text, max_last_error_bytes - 3));
      text += "...";
    }
    std::function<void(relay_protocol::RelayStatus&)> change = [text = std::move(text)](relay_protocol::RelayStatus& s) {
      s.last_error = text;
    };
    co_await relay_protocol::update_relay_status(status, generation, std::move(change));
  }
  asio::awaitable<void> set_relay_url(std::string url) {
    std::function<void(relay_protocol::RelayStatus&)> change = [url = std::move(url)](relay_protocol::RelayStatus& s) {
      s.relay_url = url;
    };
    co_await relay_protocol::update_relay_status(status, generation, std::move(change));
  }
  // A failed attempt: the status's error, the pause of the current count, then one more failure.
  asio::awaitable<bool> back_off(std::string last_error) {
    co_await set_last_error(std::move(last_error));
    // The pause uses the count before the increment, so the first failure waits about one base
    // step (1000 ms × jitter with the default timings).
    const bool stopped = co_await pause_backoff();
    // A stop during the pause ends the relay and leaves the count as it was.
    if (stopped) co_return true;
    failures = saturating_increment(failures);
    co_return false;
  }

  // One attempt: true when the relay must end.
  asio::awaitable<bool> attempt() {
    const auto device = app.device_id ? app.device_id() : std::nullopt;
    // No device id yet is not a failure: a fixed pause, no status error and no change to the
    // count.
    if (!device) co_return co_await pause(PauseKind::not_ready, app.timings.not_ready_pause);

    std::optional<nlohmann::json> body = nlohmann::json{{"deviceId", *device}};
    auto answer = co_await gateway::local_mcp_api_call(*app.gateway, "POST", std::string(ticket_path), std::move(body));
    if (!answer) {
      // Being signed out is treated like not ready rather than as a failure.
      if (std::holds_alternative<gateway::NotSignedIn>(answer.error())) {
        co_return co_await pause(PauseKind::not_ready, app.timings.not_ready_pause);
      }
      std::string text = gateway::display(answer.error());
      logger->warn("device-relay ticket failed: {}", text);
      co_return co_await back_off(std::move(text));
    }
    auto reply = json::decode<TicketReply>(*answer);
    if (!reply) co_return co_await back_off(fmt::format("ticket reply unreadable: {}", reply.error()));
    auto url = socket_url(reply->relay_url, org, *device, reply->ticket);
    if (!url) co_return co_await back_off(std::move(url.error()));
    // The relay URL reaches the status only once a socket URL could be built from it.
    co_await set_relay_url(reply->relay_url);

    auto connecting = ws_connect(std::move(*url), app.ws);
    // The result holds either the connect result (index 0) or an Ended reason; time_limit means
    // the deadline passed, and any other reason means the stop signal.
    auto connected = co_await runtime::race_within(std::move(connecting), app.timings.connect_deadline, stop);
    if (const auto* ended = std::get_if<runtime::Ended>(&connected)) {
      if (*ended != runtime::Ended::time_limit) co_return true;  // stopped
      co_return co_await back_off("relay connect timed out");
    }
    auto& opened = std::get<0>(connected);
    if (!opened) {
      std::string text = fmt::format("relay connect failed: {}", opened.error());
      logger->warn("{}", text);
      co_return co_await back_off(std::move(text));
    }

    // Taken on the boot clock so that time the machine spends asleep counts toward the socket's
    // age.
    const auto opened_at = app.clock();
    SocketLoopInputs inputs{org, *device, stop, nudge, status, generation};
    const RelayOutcome outcome = co_await run_socket_loop(std::move(*opened), app, std::move(inputs));

    // After every socket: not connected, the organisation's servers offline, and the back-off count.
    co_await relay_protocol::reset_relay_status(status, generation);
    co_await local_mcp::set_presence_if_current(*app.state, app.relay->slot, status, generation, org, false);
    // With the default 60 s, a socket open for 90 s resets the count to 0, while one lasting 10 s
    // adds one more failure.
    const bool stable = app.clock() - opened_at >= app.timings.stable_socket;
    failures = stable ? 0 : saturating_increment(failures);
    switch (outcome.kind) {
      case RelayOutcome::Kind::stop:
        co_return true;
      case RelayOutcome::Kind::ended:
        logger->info("relay socket ended: {}", outcome.reason);
        co_await set_last_error(outcome.reason);
        break;
      case RelayOutcome::Kind::reconnect:
        logger->info("relay socket reconnecting: {}", outcome.reason);
        break;
    }
    // Every outcome but stop pauses before the next ticket; after a stable socket the pause is the
    // first step of the back-off.
    co_return co_await pause_backoff();
  }
};

}  // namespace

// Joins the seconds and nanoseconds of the timespec into one duration.
std::chrono::nanoseconds boot_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double backoff_jitter() {
  // thread_local gives each thread its own generator without a lock; its seed comes from
  // runtime::random_u64, with random_device as the fallback.
  thread_local std::mt19937_64 generator(runtime::random_u64().value_or(std::random_device{}()));
  // The top 52 bits scaled by 2^-52 give u in [0, 1), so the result lies in [0.5, 1).
  const double u = static_cast<double>(generator() >> 12) * 0x1p-52;  // 52 random bits in [0, 1)
  return 0.5 + 0.5 * u;
}

std::chrono::milliseconds backoff_delay(std::uint32_t failures, double jitter, const RelayTimings& timings) {
  // The shift stops at 6: with a 1000 ms base, failures = 3 gives 8000 ms (6000 ms at jitter
  // 0.75), and failures = 10 gives 64000 ms, which the cap then lowers to 30000 ms.
  const auto doubled = timings.backoff_base.count() << std::min<std::uint32_t>(failures, 6);
  const auto base = std::min<std::int64_t>(doubled, timings.backoff_cap.count());
  // Keeps an injected jitter source from shortening or lengthening the step beyond half to full.
  const double factor = std::clamp(jitter, 0.5, 1.0);
  return Millis(static_cast<std::int64_t>(static_cast<double>(base) * factor));
}

std::expected<std::string, std::string> socket_url(std::string_view relay_url, std::string_view org,
                                                   std::string_view device_id, std::string_view ticket) {
  auto parsed = url::parse(relay_url);
  if (!parsed) return std::unexpected(fmt::format("bad relayUrl: {}", parsed.error()));
  auto& u = *parsed;
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return std::unexpected(fmt::format("bad relayUrl scheme {}", u.scheme));
  }
  if (!u.host) return std::unexpected("bad relayUrl scheme");
  // A plain-text socket only to this machine: "localhost", 127.0.0.0/8 or ::1.
  if (u.scheme == "ws" && !net::is_loopback_host(*u.host, net::LoopbackNames::localhost)) {
    return std::unexpected(
        fmt::format("relayUrl must be https/wss (got a plaintext relay at {})", u.host->empty() ? "?" : *u.host));
  }
  u.path = "/relay/connect";
  u.query = fmt::format("org={}&device={}&ticket={}", url::form_urlencode(org), url::form_urlencode(device_id),
                        url::form_urlencode(ticket));
  // The path and query are replaced and the fragment dropped, whatever the relay URL carried.
  u.fragment.reset();
  return u.href();
}

asio::awaitable<void> run_relay(RelayContext app, std::string org, runtime::CancelReceiver stop,
                                runtime::CounterReceiver nudge, std::shared_ptr<relay_protocol::RelayStatusCell> status,
                                std::uint64_t generation) {
  Relay relay{std::move(app), std::move(org), std::move(stop), std::move(nudge), std::move(status), generation};
  // A relay starts from "not connected", whatever an earlier relay of the organisation left.
  co_await relay_protocol::reset_relay_status(relay.status, relay.generation);
  co_await local_mcp::set_presence_if_current(*relay.app.state, relay.app.relay->slot, relay.status, relay.generation,
                                              relay.org, false);
  for (;;) {
    // Checked before each attempt, so a stop that lands between attempts requests no further
    // ticket.
    if (relay.stop.is_cancelled()) co_return;
    const bool end = co_await relay.attempt();
    if (end) co_return;
  }
}

void start_relay(const RelayContext& app, std::string org) {
  auto& slot = app.relay->slot;
  const auto& status = app.relay->status;
  {
    std::lock_guard lock(slot.mutex);
    // A relay of the same organisation is kept; the nudge makes its socket loop send a fresh
    // connections update.
    if (slot.handle && slot.handle->org == org) {
      slot.handle->nudge.increment();
      return;
    }
  }
  // The old relay is stopped between the two locked sections, before the new relay's channels are
  // made.
  relay_protocol::stop_relay(slot, status);
  auto [stop_tx, stop_rx] = runtime::cancel_pair();
  auto [nudge_tx, nudge_rx] = runtime::counter_pair();
  // Declared outside the locked block, so a dropped handle is destroyed only after the lock is
  // released.
  std::optional<relay_protocol::RelayHandle> replaced;
  {
    std::lock_guard lock(slot.mutex);
    // A handle another start stored meanwhile is dropped (its relay ends on its own); generations follow
    // the order of the slot.
    replaced = std::move(slot.handle);
    slot.handle.reset();
    // Taken under the slot's lock, so generations increase in the order in which relays enter the
    // slot.
    const std::uint64_t generation = relay_protocol::next_status_generation(*status);
    // The slot keeps the sending ends of stop and nudge together with the joinable task; the task
    // holds the receiving ends.
    auto task = runtime::spawn_joinable(
        run_relay(app, org, std::move(stop_rx), std::move(nudge_rx), status, generation));
    slot.handle =
        relay_protocol::RelayHandle{std::move(org), std::move(stop_tx), std::move(nudge_tx), std::move(task), generation};
  }
}

}  // namespace corvanelle::relay_client
