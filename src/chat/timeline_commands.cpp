/*
 * Turns two gateway event streams into timeline frames on a page channel. chat_thread_subscribe
 * registers a cancel receiver under sub_id and runs a reconnecting stream over an agent's inbox
 * thread, passing each event to handle_timeline_event, which filters by thread and agent, converts
 * the event to a frame and decides whether the stream continues. chat_run_replay opens one run's
 * replay once, without reconnecting, and uses handle_replay_event, which filters less and stops at
 * a final run status. Both end with sub_done, except after cancellation, when the channel is gone,
 * or after an oversize streak on the live timeline.
 */
#include "chat/commands.hpp"
#include "chat/timeline.hpp"
#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"
#include "runtime/log.hpp"
#include "streams/body.hpp"
#include "streams/reconnect.hpp"

namespace corvanelle::chat {
namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::chat::commands");

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

// The live timeline counts every connection (never reset) and gives up after 60 or after 15 minutes;
// after a connection that simply ended it reconnects at once.
constexpr streams::ReconnectPolicy timeline_policy{
    .command = "chat_thread_subscribe",
    .log_target = "app_lib::chat::commands",
    .attempt_limit = timeline_connection_limit,
    .reset_on_progress = false,
    .progress = streams::Progress::any_event,
    .retryable = &streams::retry_429_and_5xx,
    .oversize_streak = oversize_streak_limit,
    .streak_warning = "ending without sub_done (the store reconciles the reply from REST)",
    .streak_before_attempts = false,
    .time_budget = std::chrono::milliseconds{900'000},
    .pause_after_end = streams::PauseAfterEnd::never,
};

// Any other event name, and an event with no name, is ignored by both handlers. "reconnect" is
// checked separately before this filter.
bool timeline_event_name(const std::optional<std::string_view>& name) {
  return name && (*name == "entry" || *name == "stream_delta" || *name == "run_lifecycle");
}

// Sends a frame; a channel that no longer takes frames (its page is gone) ends the stream.
streams::EventStep send(const fw::Channel& channel, const TimelineFrame& frame) {
  return write_timeline_frame(channel, frame) ? streams::EventStep::next : streams::EventStep::end;
}

// Sends the frame and then sub_done, which ends the stream.
streams::EventStep send_last(const fw::Channel& channel, const TimelineFrame& frame) {
  // sub_done is tried only if the frame itself was taken, and its result is ignored because the
  // stream ends either way.
  if (write_timeline_frame(channel, frame)) (void)write_timeline_frame(channel, sub_done());
  return streams::EventStep::end;
}

}  // namespace

streams::EventStep handle_timeline_event(const sse::SseEventView& ev, std::string_view agent_id, std::string_view thread_id,
                                     const fw::Channel& channel) {
  // Comes before the name filter because "reconnect" is not one of the timeline names.
  if (ev.event == "reconnect") return send(channel, sub_gap());
  if (!timeline_event_name(ev.event) || !ev.data) return streams::EventStep::next;
  auto envelope = read_timeline_event(*ev.data);
  // A malformed envelope is skipped without ending the stream.
  if (!envelope) return streams::EventStep::next;
  if (envelope->type == "stream_delta") {
    auto delta = read_stream_delta(envelope->data);
    if (!delta || delta->thread_id != thread_id) return streams::EventStep::next;
    return send(channel, timeline_frame_from_delta(std::move(*delta)));
  }
  if (envelope->type == "run_lifecycle") {
    auto life = read_run_lifecycle(envelope->data);
    // Drops another agent's lifecycle events; an event without agent_id passes.
    if (!life || (life->agent_id && *life->agent_id != agent_id)) return streams::EventStep::next;
    // Only "failed" ends the live stream. "completed" and "cancelled" are forwarded and the stream
    // goes on until an agent message arrives.
    if (life->status == "failed") return send_last(channel, sub_status(life->status, life->run_id));
    return send(channel, sub_status(life->status, life->run_id));
  }
  auto entry = read_timeline_entry(envelope->data);
  if (!entry || !entry->thread_id || *entry->thread_id != thread_id) return streams::EventStep::next;
  // Forwarded whatever the author kind, and the stream continues.
  if (entry->entry_type == "approval_request") return send(channel, approval_frame_from_entry(*entry));
  if (entry->author_kind == "agent" && entry->entry_type == "message")
    return send_last(channel, message_frame_from_entry(*entry, agent_id));
  return streams::EventStep::next;
}

namespace {

// The statuses that stop a replay.
bool is_final_status(const std::string& s) { return s == "failed" || s == "completed" || s == "cancelled"; }

// Rejects a value with control characters other than tab, or with non-ASCII bytes. The rest is a
// substring test, so "text/event-stream; charset=utf-8" passes.
bool event_stream_content_type(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return value->find("text/event-stream") != std::string_view::npos;
}

}  // namespace

// Unlike the live handler, there is no thread or agent filter, "reconnect" events are ignored, and
// approvals are dropped. Messages get an empty fallback agent id.
ReplayStep handle_replay_event(const sse::SseEventView& ev, const fw::Channel& channel) {
  if (!timeline_event_name(ev.event) || !ev.data) return ReplayStep::next;
  auto envelope = read_timeline_event(*ev.data);
  if (!envelope) return ReplayStep::next;
  TimelineFrame frame;
  bool final_status = false;
  if (envelope->type == "stream_delta") {
    auto delta = read_stream_delta(envelope->data);
    if (!delta) return ReplayStep::next;
    frame = timeline_frame_from_delta(std::move(*delta));
  } else if (envelope->type == "run_lifecycle") {
    auto life = read_run_lifecycle(envelope->data);
    if (!life) return ReplayStep::next;
    final_status = is_final_status(life->status);
    frame = sub_status(life->status, life->run_id);
  } else {
    auto entry = read_timeline_entry(envelope->data);
    if (!entry || entry->author_kind != "agent" || entry->entry_type != "message") return ReplayStep::next;
    frame = message_frame_from_entry(*entry, "");
  }
  // A channel that no longer takes frames (its page is gone) ends the replay.
  if (!write_timeline_frame(channel, frame)) return ReplayStep::silent_end;
  // A final status is sent first; run_replay then writes sub_done after the read stops.
  return final_status ? ReplayStep::done : ReplayStep::next;
}

namespace {

asio::awaitable<Result> run_replay(gateway::GatewayState& state, const std::string& run_id,
                                   const runtime::CancelReceiver& cancel, const fw::Channel& channel) {
  auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
  if (!target) co_return std::unexpected(target.error());
  // The run id is percent-encoded so that it stays one path segment.
  const std::string path = "/v2/runs/" + http_syntax::percent_encode_component(run_id) + "/stream-replay";
  // No Last-Event-ID is sent, so the replay is requested from the start.
  const std::optional<std::string> no_last_event_id;
  auto opened = co_await streams::open_event_stream(*target, path, no_last_event_id, cancel);
  // This failure returns a null result without writing sub_done, unlike the connect failure
  // handled below.
  if (!opened) co_return nullptr;
  // Writes sub_done, ignoring whether the channel took it, and yields the null success result.
  const auto done = [&]() -> Result {
    (void)write_timeline_frame(channel, sub_done());
    return nullptr;
  };
  if (!*opened) {
    logger->warn("chat_run_replay: connect failed: {}", net::display(opened->error()));
    co_return done();
  }
  auto& body = **opened;
  if (body.status < 200 || body.status > 299) {
    logger->warn("chat_run_replay: http {}", body.status);
    co_return done();
  }
  // A response that is not an event stream ends with sub_done and no log line.
  if (!event_stream_content_type(body.headers)) co_return done();

  ReplayStep last = ReplayStep::next;
  // Records the last step so the stopped case can tell a closed channel from a finished run.
  std::function<bool(const sse::SseEventView&)> on_event = [&](const sse::SseEventView& ev) {
    last = handle_replay_event(ev, channel);
    return last == ReplayStep::next;
  };
  const auto read = co_await streams::read_body_events(body, cancel, std::move(on_event));
  switch (read.outcome) {
    case streams::BodyEvents::cancelled:
      // Cancellation writes no sub_done.
      co_return nullptr;
    case streams::BodyEvents::stopped:
      // The channel is already gone, so sub_done is not tried.
      if (last == ReplayStep::silent_end) co_return nullptr;
      co_return done();
    case streams::BodyEvents::broken:
      logger->warn("chat_run_replay: stream interrupted: {}", net::display(*read.error));
      co_return done();
    case streams::BodyEvents::overflow:
      logger->warn("chat_run_replay: {}", sse::sse_overflow_display({read.overflow_bytes}));
      co_return done();
    case streams::BodyEvents::ended:
      co_return done();
  }
  // Reached only by an outcome value outside the enumerators.
  co_return done();
}

}  // namespace

asio::awaitable<Result> chat_thread_subscribe(gateway::GatewayState& state, streams::ChatStreamRegistry& registry,
                                              std::string agent_id, std::string thread_id, std::string sub_id,
                                              fw::Channel on_frame, streams::StreamTimings timings) {
  runtime::CancelReceiver cancel = streams::registry_insert(registry, sub_id);
  streams::RegistryGuard guard(registry, sub_id);
  // The handlers capture this frame's locals by reference, which stay alive because the co_await
  // below keeps the frame in place until the stream finishes.
  const streams::StreamHandler handler{
      .on_event = [&](const sse::SseEventView& ev) { return handle_timeline_event(ev, agent_id, thread_id, on_frame); },
      .on_end =
          [&](const streams::StreamEnd& end) {
            // The oversize streak ends without a frame (the store reconciles the reply from REST).
            if (!std::holds_alternative<streams::OversizeStreak>(end)) (void)write_timeline_frame(on_frame, sub_done());
          },
      .on_oversized = [&] { return write_timeline_frame(on_frame, sub_gap()); },
  };
  const std::string path = "/v2/agents/" + http_syntax::percent_encode_component(agent_id) + "/inbox/" +
                           http_syntax::percent_encode_component(thread_id) + "/stream";
  // Reconnection, limits and the oversize streak follow timeline_policy.
  co_return co_await streams::run_reconnecting_stream(state, timeline_policy, path, cancel, handler, timings);
}

asio::awaitable<Result> chat_run_replay(gateway::GatewayState& state, streams::ChatStreamRegistry& registry,
                                        std::string run_id, std::string sub_id, fw::Channel on_frame) {
  // The guard is built right after the insert and holds the same sub_id for the lifetime of this
  // call.
  runtime::CancelReceiver cancel = streams::registry_insert(registry, sub_id);
  streams::RegistryGuard guard(registry, sub_id);
  co_return co_await run_replay(state, run_id, cancel, on_frame);
}

}  // namespace corvanelle::chat
