#include "threads/event_stream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/client.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace corvanelle::threads {
namespace {

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

EventFrame stream_error(std::string code) { return EventFrame{"stream_error", nlohmann::json{{"code", std::move(code)}}}; }

void drop(const EventStreamKind& kind, std::string_view reason, const sse::SseEvent& event) {
  spdlog::debug("{}: dropping unforwardable block ({}); event={}", kind.command, reason,
                chat::debug_optional(event.event));
}

}  // namespace

std::string event_frame_text(const EventFrame& frame) {
  std::string out = R"({"type":)";
  json::write_string(out, frame.type);
  out += R"(,"data":)";
  json::write_value(out, frame.data);
  out += '}';
  return out;
}

bool send_event_frame(const fw::Channel& channel, EventFrame frame) {
  return channel.send_text(event_frame_text(frame));
}

EventOutcome handle_stream_event(const EventStreamKind& kind, const sse::SseEvent& event, const fw::Channel& channel) {
  if (event.event == "reconnect") {
    nlohmann::json data;
    if (event.data) {
      if (auto parsed = json::parse(*event.data)) data = std::move(*parsed);
    }
    return send_event_frame(channel, EventFrame{"reconnect", std::move(data)}) ? EventOutcome::next
                                                                               : EventOutcome::channel_gone;
  }
  if (!event.data) return EventOutcome::next;
  auto parsed = json::parse(*event.data);
  if (!parsed) {
    drop(kind, "non-json data payload", event);
    return EventOutcome::next;
  }
  nlohmann::json& v = *parsed;
  std::string type;
  if (auto t = v.is_object() ? v.find("type") : v.end(); v.is_object() && t != v.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (event.event) {
    type = *event.event;
  } else {
    drop(kind, "no data.type and no event: line", event);
    return EventOutcome::next;
  }
  nlohmann::json data;
  if (auto d = v.is_object() ? v.find("data") : v.end(); v.is_object() && d != v.end())
    data = std::move(*d);
  else
    data = std::move(v);
  if (!send_event_frame(channel, EventFrame{std::move(type), std::move(data)})) {
    spdlog::debug("{}: channel send failed (webview gone)", kind.command);
    return EventOutcome::channel_gone;
  }
  return EventOutcome::next;
}

namespace {

asio::awaitable<Result> run_stream(const EventStreamKind& kind, gateway::GatewayState& state, const std::string& id,
                                   const runtime::CancelReceiver& cancel, const fw::Channel& channel,
                                   const chat::StreamTimings& timings) {
  const std::string path = fmt::format("{}/{}/stream", kind.path_prefix, gateway::encode_path_segment(id));
  std::optional<std::string> last_event_id;
  std::uint32_t attempts = 0;
  std::uint32_t oversize_streak = 0;

  for (;;) {
    if (cancel.is_cancelled()) co_return nullptr;
    if (oversize_streak >= oversize_streak_limit || attempts >= attempt_limit) {
      if (oversize_streak >= oversize_streak_limit) {
        spdlog::warn(
            "{}: {}, connections in a row ended on a frame over {} bytes after Last-Event-ID {}; stopping (the hook "
            "refetches REST and re-subscribes without it)",
            kind.command, oversize_streak_limit, sse::overflow_limit, chat::debug_optional(last_event_id));
        (void)send_event_frame(channel, stream_error("frame_too_large"));
      } else {
        (void)send_event_frame(channel, stream_error("reconnect_budget_exhausted"));
      }
      co_return nullptr;
    }
    auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
    if (!target) co_return std::unexpected(target.error());

    bool progress = false;
    bool oversize = false;
    bool failed = false;
    {
      auto opened = co_await chat::open_event_stream(*target, path, last_event_id, cancel);
      if (!opened) co_return nullptr;
      if (!*opened) {
        spdlog::warn("{}: connect failed: {}", kind.command, net::display(opened->error()));
        failed = true;
      } else if (auto status = (*opened)->status; status < 200 || status > 299) {
        if (status == 429 || status >= 500) {
          spdlog::warn("{}: http {} (retryable)", kind.command, status);
          failed = true;
        } else {
          spdlog::warn("{}: http {}", kind.command, status);
          (void)send_event_frame(channel, stream_error(fmt::format("http_{}", status)));
          co_return nullptr;
        }
      } else {
        bool gone = false;
        std::function<bool(const sse::SseEvent&)> on_event = [&](const sse::SseEvent& ev) {
          progress = true;
          if (ev.id && chat::usable_event_id(*ev.id)) last_event_id = ev.id;
          gone = handle_stream_event(kind, ev, channel) == EventOutcome::channel_gone;
          return !gone;
        };
        const auto read = co_await chat::read_body_events(**opened, cancel, on_event);
        if (read.outcome == chat::BodyEvents::cancelled || gone) co_return nullptr;
        if (read.outcome == chat::BodyEvents::overflow) {
          spdlog::warn("{}: {} — reconnecting", kind.command, sse::sse_overflow_display({read.overflow_bytes}));
          oversize = true;
          if (!send_event_frame(channel, EventFrame{"reconnect", nlohmann::json{{"reason", "frame_too_large"}}}))
            co_return nullptr;
        }
      }
    }
    if (failed) {
      ++attempts;
    } else if (oversize) {
      ++attempts;
      ++oversize_streak;
    } else if (progress) {
      attempts = 0;
      oversize_streak = 0;
    } else {
      ++attempts;
    }
    if (co_await runtime::sleep_or_cancel(cancel, timings.next_pause())) co_return nullptr;
  }
}

}  // namespace

asio::awaitable<Result> event_stream_subscribe(const EventStreamKind& kind, gateway::GatewayState& state,
                                               sse::StreamRegistry& registry, std::string id, std::string sub_id,
                                               fw::Channel on_frame, chat::StreamTimings timings) {
  runtime::CancelReceiver cancel = sse::registry_insert(registry, sub_id);
  sse::RegistryGuard guard(registry, sub_id);
  co_return co_await run_stream(kind, state, id, cancel, on_frame, timings);
}

asio::awaitable<Result> thread_stream_subscribe(gateway::GatewayState& state, sse::ThreadStreamRegistry& registry,
                                                std::string thread_id, std::string sub_id, fw::Channel on_frame,
                                                chat::StreamTimings timings) {
  co_return co_await event_stream_subscribe(thread_stream_kind, state, registry, std::move(thread_id),
                                            std::move(sub_id), std::move(on_frame), std::move(timings));
}

}  // namespace corvanelle::threads
