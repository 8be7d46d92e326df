/*
 * Keeps one event stream reconnected. Each pass checks the flag and the two limits, fetches the
 * service target, opens a connection with the last usable event id, and reads its events. It then
 * classifies how the connection ended and updates the counters before an optional pause. attempts
 * counts connections toward attempt_limit and can be reset by progress; streak counts oversized
 * endings with no progress between them. The loop owns last_event_id, so each reconnect resumes
 * after the last event whose id was taken.
 */
#include "streams/reconnect.hpp"


#include "gateway/client.hpp"
#include "runtime/log.hpp"
#include "streams/body.hpp"
#include "streams/registry.hpp"

namespace corvanelle::streams {

// A test-supplied pause when one is set; otherwise the randomized reconnect delay.
std::chrono::milliseconds StreamTimings::next_pause() const { return pause ? pause() : reconnect_delay(); }

std::chrono::steady_clock::time_point StreamTimings::current() const {
  return now ? now() : std::chrono::steady_clock::now();
}

// Among the 4xx codes only 429 is retried: 404 is refused, while 503 costs an attempt and a pause.
bool retry_429_and_5xx(std::uint16_t status) { return status == 429 || status >= 500; }

namespace {

// How one connection ended.
enum class Connection { failed, ended, oversized };

}  // namespace

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> run_reconnecting_stream(
    gateway::GatewayState& state, const ReconnectPolicy& policy, std::string path,
    const runtime::CancelReceiver& cancel, const StreamHandler& handler, const StreamTimings& timings) {
  const auto start = timings.current();
  // Never true without a budget; the clock is read through timings, so a supplied clock decides
  // when the budget is spent.
  const auto budget_spent = [&] {
    return policy.time_budget && timings.current() - start >= *policy.time_budget;
  };
  std::optional<std::string> last_event_id;
  std::uint32_t attempts = 0;
  std::uint32_t streak = 0;
  // Without oversize_streak this is never true, and streak only grows through
  // Connection::oversized, which is set only when a streak limit exists.
  const auto streak_reached = [&] { return policy.oversize_streak && streak >= *policy.oversize_streak; };
  const auto end_on_streak = [&] {
    runtime::module_logger(policy.log_target)->warn("{}: {}, connections in a row ended on a frame over {} bytes after Last-Event-ID {}; {}",
                 policy.command, *policy.oversize_streak, sse::overflow_limit, debug_optional(last_event_id),
                 policy.streak_warning);
    handler.on_end(OversizeStreak{});
  };

  for (;;) {
    if (cancel.is_cancelled()) co_return nullptr;
    // Decides which limit is reported when both are reached on the same pass: OversizeStreak when
    // streak_before_attempts is set, otherwise OutOfAttempts.
    if (policy.streak_before_attempts && streak_reached()) {
      end_on_streak();
      co_return nullptr;
    }
    if (attempts >= policy.attempt_limit || budget_spent()) {
      handler.on_end(OutOfAttempts{});
      co_return nullptr;
    }
    if (streak_reached()) {
      end_on_streak();
      co_return nullptr;
    }
    // Fetched anew for every connection; its error ends the whole call with that error instead of
    // costing an attempt.
    auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
    if (!target) co_return std::unexpected(target.error());

    Connection connection = Connection::ended;
    bool progress = false;
    {
      auto opened = co_await open_event_stream(*target, path, last_event_id, cancel);
      // nullopt means the flag won while connecting.
      if (!opened) co_return nullptr;
      if (!*opened) {
        runtime::module_logger(policy.log_target)->warn("{}: connect failed: {}", policy.command, net::display(opened->error()));
        connection = Connection::failed;
      } else if (const auto status = (*opened)->status; status < 200 || status > 299) {
        if (policy.retryable != nullptr && policy.retryable(status)) {
          runtime::module_logger(policy.log_target)->warn("{}: http {} (retryable)", policy.command, status);
          connection = Connection::failed;
        } else {
          runtime::module_logger(policy.log_target)->warn("{}: http {}", policy.command, status);
          handler.on_end(Refused{status});
          co_return nullptr;
        }
      } else {
        bool ended = false;
        // Named, not built inside the co_await expression (see net/http.hpp).
        std::function<bool(const sse::SseEventView&)> on_event = [&](const sse::SseEventView& ev) {
          // With any_event, every event taken counts as progress, even one the handler does not
          // forward.
          if (policy.progress == Progress::any_event) progress = true;
          // The id is recorded before the handler sees the event; an unusable id leaves the
          // previous one in place.
          if (ev.id && usable_event_id(*ev.id)) last_event_id = std::string(*ev.id);
          const EventStep step = handler.on_event(ev);
          if (step == EventStep::forwarded) progress = true;
          // Only an end step makes on_event answer false, which stops the read. After the read
          // returns, ended reflects the last event handed over.
          ended = step == EventStep::end;
          return !ended;
        };
        std::function<bool()> within_budget = [&] { return !budget_spent(); };
        const auto read = co_await read_body_events(**opened, cancel, std::move(on_event), std::move(within_budget));
        // A handler end returns without on_end, leaving the closing frames to the handler's end
        // step.
        if (read.outcome == BodyEvents::cancelled || ended) co_return nullptr;
        if (read.outcome == BodyEvents::overflow) {
          runtime::module_logger(policy.log_target)->warn("{}: {} — reconnecting", policy.command, sse::sse_overflow_display({read.overflow_bytes}));
          // Without a streak limit, an overflowing connection stays Connection::ended and is
          // counted like a body that ended, with progress if events came before the overflow.
          if (policy.oversize_streak) {
            connection = Connection::oversized;
            if (!handler.on_oversized()) co_return nullptr;
          }
        }
      }
    }

    bool pause = true;
    // With reset_on_progress, a connection that brought one event sets attempts to 0, and three
    // failed connects after it raise attempts to 3.
    switch (connection) {
      case Connection::failed:
        ++attempts;
        break;
      case Connection::oversized:
        ++attempts;
        ++streak;
        break;
      case Connection::ended:
        // Progress clears streak, so only oversized connections with no progress between them add
        // up.
        if (progress) {
          streak = 0;
          attempts = policy.reset_on_progress ? 0 : attempts + 1;
        } else {
          ++attempts;
        }
        // Failed and oversized connections always pause; the policy governs only connections that
        // ended.
        pause = policy.pause_after_end == PauseAfterEnd::always ||
                (policy.pause_after_end == PauseAfterEnd::unless_progress && !progress);
        break;
    }
    // The pause is raced against the flag; a cancel during it ends the call with null.
    if (pause && co_await runtime::sleep_or_cancel(cancel, timings.next_pause())) co_return nullptr;
  }
}

}  // namespace corvanelle::streams
