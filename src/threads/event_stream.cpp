/*
 * Turns the thread and space streams' SSE events into frames on a channel and runs them through
 * the reconnecting loop. subscribe registers the subscription, whose guard removes it when the
 * coroutine ends. It then builds a handler whose events go through handle_stream_event and whose
 * endings become one stream_error frame, and runs run_reconnecting_stream with the kind's policy.
 * handle_stream_event forwards a reconnect event with its parsed data. Otherwise it unwraps a JSON
 * payload of the form {type, data} into a frame and drops events that yield no type. A failed send
 * on the channel ends the stream.
 */
#include "threads/event_stream.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "runtime/log.hpp"
#include "streams/body.hpp"

namespace corvanelle::threads {
namespace {

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

// Every connection that brings no event costs an attempt; one that brings events sets them back to 0; every
// reconnect waits a pause.
streams::ReconnectPolicy policy_of(const EventStreamKind& kind) {
  // The streak is tested before the attempt limit, so when both are reached the closing frame is
  // frame_too_large rather than reconnect_budget_exhausted.
  return streams::ReconnectPolicy{
      .command = kind.command,
      .log_target = kind.log_target,
      .attempt_limit = attempt_limit,
      .reset_on_progress = true,
      .progress = streams::Progress::any_event,
      .retryable = &streams::retry_429_and_5xx,
      .oversize_streak = oversize_streak_limit,
      .streak_warning = "stopping (the hook refetches REST and re-subscribes without it)",
      .streak_before_attempts = true,
      .time_budget = std::nullopt,
      .pause_after_end = streams::PauseAfterEnd::always,
  };
}

EventFrame stream_error(std::string code) { return EventFrame{"stream_error", nlohmann::json{{"code", std::move(code)}}}; }

void drop(const EventStreamKind& kind, std::string_view reason, const sse::SseEventView& event) {
  runtime::module_logger(kind.log_target)->debug("{}: dropping unforwardable block ({}); event={}", kind.command, reason,
                streams::debug_optional(event.event ? std::optional<std::string>(*event.event) : std::nullopt));
}

asio::awaitable<Result> subscribe(const EventStreamKind& kind, gateway::GatewayState& state,
                                  streams::StreamRegistry& registry, const std::string& id, const std::string& sub_id,
                                  const fw::Channel& channel, const streams::StreamTimings& timings) {
  // The guard below removes sub_id on every exit from the coroutine, normal or not.
  runtime::CancelReceiver cancel = streams::registry_insert(registry, sub_id);
  streams::RegistryGuard guard(registry, sub_id);
  const streams::StreamHandler handler{
      .on_event = [&](const sse::SseEventView& ev) { return handle_stream_event(kind, ev, channel); },
      .on_end =
          [&](const streams::StreamEnd& end) {
            // The default covers OutOfAttempts; Refused gives a code such as http_404, and the
            // oversize streak gives frame_too_large.
            std::string code = "reconnect_budget_exhausted";
            if (const auto* refused = std::get_if<streams::Refused>(&end)) code = fmt::format("http_{}", refused->status);
            if (std::holds_alternative<streams::OversizeStreak>(end)) code = "frame_too_large";
            (void)send_event_frame(channel, stream_error(std::move(code)));
          },
      .on_oversized =
          [&] { return send_event_frame(channel, EventFrame{"reconnect", nlohmann::json{{"reason", "frame_too_large"}}}); },
  };
  // The id is percent-encoded as one path component before it is placed between the prefix and
  // /stream.
  const std::string path = fmt::format("{}/{}/stream", kind.path_prefix, http_syntax::percent_encode_component(id));
  const streams::ReconnectPolicy policy = policy_of(kind);
  co_return co_await streams::run_reconnecting_stream(state, policy, path, cancel, handler, timings);
}

}  // namespace

std::string event_frame_text(const EventFrame& frame) { return json::write(frame); }

bool send_event_frame(const fw::Channel& channel, const EventFrame& frame) {
  // The result of send_text is passed up; a false answer is taken as the channel being gone.
  return channel.send_text(event_frame_text(frame));
}

streams::EventStep handle_stream_event(const EventStreamKind& kind, const sse::SseEventView& event,
                                   const fw::Channel& channel) {
  // An event without an event: name compares unequal here and falls through to the data handling.
  if (event.event == "reconnect") {
    nlohmann::json data;
    if (event.data) {
      // Data that is not JSON leaves data null; the reconnect frame is still sent.
      if (auto parsed = json::parse(*event.data)) data = std::move(*parsed);
    }
    return send_event_frame(channel, EventFrame{"reconnect", std::move(data)}) ? streams::EventStep::next
                                                                               : streams::EventStep::end;
  }
  // An event without data is skipped without a log.
  if (!event.data) return streams::EventStep::next;
  auto parsed = json::parse(*event.data);
  if (!parsed) {
    drop(kind, "non-json data payload", event);
    return streams::EventStep::next;
  }
  nlohmann::json& v = *parsed;
  std::string type;
  // The type is taken from a string "type" member of an object payload, otherwise from the event:
  // name. For example, data {"type":"x","data":1} with event: y gives type x.
  if (auto t = v.is_object() ? v.find("type") : v.end(); v.is_object() && t != v.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (event.event) {
    type = std::string(*event.event);
  } else {
    drop(kind, "no data.type and no event: line", event);
    return streams::EventStep::next;
  }
  nlohmann::json data;
  // An object with a "data" member is unwrapped to that member. Any other payload is forwarded
  // whole, "type" member included: {"type":"x","n":2} is sent as data {"type":"x","n":2}.
  if (auto d = v.is_object() ? v.find("data") : v.end(); v.is_object() && d != v.end())
    data = std::move(*d);
  else
    data = std::move(v);
  // Returning end makes the loop return null without calling on_end, so no stream_error frame
  // follows.
  if (!send_event_frame(channel, EventFrame{std::move(type), std::move(data)})) {
    runtime::module_logger(kind.log_target)->debug("{}: channel send failed (webview gone)", kind.command);
    return streams::EventStep::end;
  }
  return streams::EventStep::next;
}

// Binds the thread kind; the space variant below differs only in its kind and registry type.
asio::awaitable<Result> thread_stream_subscribe(gateway::GatewayState& state, streams::ThreadStreamRegistry& registry,
                                                std::string thread_id, std::string sub_id, fw::Channel on_frame,
                                                streams::StreamTimings timings) {
  co_return co_await subscribe(thread_stream_kind, state, registry, thread_id, sub_id, on_frame, timings);
}

asio::awaitable<Result> space_stream_subscribe(gateway::GatewayState& state, streams::SpaceStreamRegistry& registry,
                                               std::string space_id, std::string sub_id, fw::Channel on_frame,
                                               streams::StreamTimings timings) {
  co_return co_await subscribe(space_stream_kind, state, registry, space_id, sub_id, on_frame, timings);
}

}  // namespace corvanelle::threads
