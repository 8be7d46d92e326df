#include <spdlog/spdlog.h>

#include "chat/commands.hpp"
#include "chat/timeline.hpp"
#include "gateway/client.hpp"
#include "sse/reader.hpp"

namespace corvanelle::chat {
namespace {

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

// What one event of the live timeline asks of the loop.
enum class Step { next, end };

Step handle_timeline_event(const sse::SseEvent& ev, const std::string& agent_id, const std::string& thread_id,
                           const fw::Channel& channel) {
  if (ev.event == "reconnect") {
    (void)write_timeline_frame(channel, sub_gap());
    return Step::next;
  }
  if (!ev.event || (*ev.event != "entry" && *ev.event != "stream_delta" && *ev.event != "run_lifecycle") || !ev.data)
    return Step::next;
  auto envelope = read_timeline_event(*ev.data);
  if (!envelope) return Step::next;
  if (envelope->type == "stream_delta") {
    auto delta = read_stream_delta(envelope->data);
    if (!delta || delta->thread_id != thread_id) return Step::next;
    (void)write_timeline_frame(channel, timeline_frame_from_delta(std::move(*delta)));
    return Step::next;
  }
  if (envelope->type == "run_lifecycle") {
    auto life = read_run_lifecycle(envelope->data);
    if (!life || (life->agent_id && *life->agent_id != agent_id)) return Step::next;
    const bool failed = life->status == "failed";
    (void)write_timeline_frame(channel, sub_status(life->status, life->run_id));
    if (!failed) return Step::next;
    (void)write_timeline_frame(channel, sub_done());
    return Step::end;
  }
  auto entry = read_timeline_entry(envelope->data);
  if (!entry || !entry->thread_id || *entry->thread_id != thread_id) return Step::next;
  if (entry->entry_type == "approval_request") {
    (void)write_timeline_frame(channel, approval_frame_from_entry(*entry));
    return Step::next;
  }
  if (entry->author_kind == "agent" && entry->entry_type == "message") {
    (void)write_timeline_frame(channel, message_frame_from_entry(*entry, agent_id));
    (void)write_timeline_frame(channel, sub_done());
    return Step::end;
  }
  return Step::next;
}

asio::awaitable<Result> run_timeline(gateway::GatewayState& state, const std::string& agent_id,
                                     const std::string& thread_id, const runtime::CancelReceiver& cancel,
                                     const fw::Channel& channel, const StreamTimings& timings) {
  const auto start = timings.current();
  const auto budget_spent = [&] { return timings.current() - start >= timings.time_budget; };
  const std::string path = "/v2/agents/" + gateway::encode_path_segment(agent_id) + "/inbox/" +
                           gateway::encode_path_segment(thread_id) + "/stream";
  std::optional<std::string> last_event_id;
  std::uint32_t connections = 0;
  std::uint32_t oversize_streak = 0;

  for (;;) {
    if (connections >= timeline_connection_limit) {
      (void)write_timeline_frame(channel, sub_done());
      co_return nullptr;
    }
    ++connections;
    if (budget_spent()) {
      (void)write_timeline_frame(channel, sub_done());
      co_return nullptr;
    }
    if (oversize_streak >= oversize_streak_limit) {
      spdlog::warn(
          "chat_thread_subscribe: {}, connections in a row ended on a frame over {} bytes after Last-Event-ID {}; "
          "ending without sub_done (the store reconciles the reply from REST)",
          oversize_streak_limit, sse::overflow_limit, debug_optional(last_event_id));
      co_return nullptr;
    }
    auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
    if (!target) co_return std::unexpected(target.error());

    bool pause = false;
    bool progress = false;
    bool oversize = false;
    {
      auto opened = co_await open_event_stream(*target, path, last_event_id, cancel);
      if (!opened) co_return nullptr;
      if (!*opened) {
        spdlog::warn("chat_thread_subscribe: connect failed: {}", net::display(opened->error()));
        pause = true;
      } else if (auto status = (*opened)->status; status < 200 || status > 299) {
        if (status == 429 || status >= 500) {
          spdlog::warn("chat_thread_subscribe: http {} (retryable)", status);
          pause = true;
        } else {
          spdlog::warn("chat_thread_subscribe: http {}", status);
          (void)write_timeline_frame(channel, sub_done());
          co_return nullptr;
        }
      } else {
        bool ended = false;
        std::function<bool(const sse::SseEvent&)> on_event = [&](const sse::SseEvent& ev) {
          progress = true;
          if (ev.id && usable_event_id(*ev.id)) last_event_id = ev.id;
          ended = handle_timeline_event(ev, agent_id, thread_id, channel) == Step::end;
          return !ended;
        };
        std::function<bool()> within_budget = [&] { return !budget_spent(); };
        const auto read = co_await read_body_events(**opened, cancel, on_event, within_budget);
        if (read.outcome == BodyEvents::cancelled || ended) co_return nullptr;
        if (read.outcome == BodyEvents::overflow) {
          spdlog::warn("chat_thread_subscribe: {} — reconnecting", sse::sse_overflow_display({read.overflow_bytes}));
          (void)write_timeline_frame(channel, sub_gap());
          oversize = true;
        }
      }
    }
    if (!pause) {
      if (oversize) {
        ++oversize_streak;
        pause = true;
      } else if (progress) {
        oversize_streak = 0;
      }
    }
    if (pause && co_await runtime::sleep_or_cancel(cancel, timings.next_pause())) co_return nullptr;
  }
}

bool is_final_status(const std::string& s) { return s == "failed" || s == "completed" || s == "cancelled"; }

bool event_stream_content_type(const net::ResponseHeaders& headers) {
  auto value = net::find_header(headers, "content-type");
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return value->find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<Result> run_replay(gateway::GatewayState& state, const std::string& run_id,
                                   const runtime::CancelReceiver& cancel, const fw::Channel& channel) {
  auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
  if (!target) co_return std::unexpected(target.error());
  const std::string path = "/v2/runs/" + gateway::encode_path_segment(run_id) + "/stream-replay";
  auto opened = co_await open_event_stream(*target, path, std::nullopt, cancel);
  if (!opened) co_return nullptr;
  const auto done = [&]() -> Result {
    (void)write_timeline_frame(channel, sub_done());
    return nullptr;
  };
  if (!*opened) {
    spdlog::warn("chat_run_replay: connect failed: {}", net::display(opened->error()));
    co_return done();
  }
  auto& body = **opened;
  if (body.status < 200 || body.status > 299) {
    spdlog::warn("chat_run_replay: http {}", body.status);
    co_return done();
  }
  if (!event_stream_content_type(body.headers)) co_return done();

  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  for (;;) {
    auto piece = co_await next_body_piece(body, cancel);
    if (std::holds_alternative<Cancelled>(piece)) co_return nullptr;
    if (auto* error = std::get_if<net::HttpError>(&piece)) {
      spdlog::warn("chat_run_replay: stream interrupted: {}", net::display(*error));
      co_return done();
    }
    auto& chunk = std::get<std::optional<std::string>>(piece);
    if (!chunk) co_return done();
    sse::sse_buffer_push(buffer, *chunk);
    for (;;) {
      auto next = sse::next_sse_event(buffer);
      if (std::holds_alternative<sse::NoEventYet>(next)) break;
      if (auto* overflow = std::get_if<sse::SseOverflow>(&next)) {
        spdlog::warn("chat_run_replay: {}", sse::sse_overflow_display(*overflow));
        co_return done();
      }
      const auto& ev = std::get<sse::SseEvent>(next);
      if (!ev.event || (*ev.event != "entry" && *ev.event != "stream_delta" && *ev.event != "run_lifecycle") ||
          !ev.data)
        continue;
      auto envelope = read_timeline_event(*ev.data);
      if (!envelope) continue;
      if (envelope->type == "stream_delta") {
        auto delta = read_stream_delta(envelope->data);
        if (!delta) continue;
        if (!write_timeline_frame(channel, timeline_frame_from_delta(std::move(*delta)))) co_return nullptr;
      } else if (envelope->type == "run_lifecycle") {
        auto life = read_run_lifecycle(envelope->data);
        if (!life) continue;
        (void)write_timeline_frame(channel, sub_status(life->status, life->run_id));
        if (is_final_status(life->status)) co_return done();
      } else {
        auto entry = read_timeline_entry(envelope->data);
        if (!entry) continue;
        if (entry->author_kind == "agent" && entry->entry_type == "message")
          (void)write_timeline_frame(channel, message_frame_from_entry(*entry, ""));
      }
    }
  }
}

}  // namespace

asio::awaitable<Result> chat_thread_subscribe(gateway::GatewayState& state, sse::ChatStreamRegistry& registry,
                                              std::string agent_id, std::string thread_id, std::string sub_id,
                                              fw::Channel on_frame, StreamTimings timings) {
  runtime::CancelReceiver cancel = sse::registry_insert(registry, sub_id);
  sse::RegistryGuard guard(registry, sub_id);
  co_return co_await run_timeline(state, agent_id, thread_id, cancel, on_frame, timings);
}

asio::awaitable<Result> chat_run_replay(gateway::GatewayState& state, sse::ChatStreamRegistry& registry,
                                        std::string run_id, std::string sub_id, fw::Channel on_frame) {
  runtime::CancelReceiver cancel = sse::registry_insert(registry, sub_id);
  sse::RegistryGuard guard(registry, sub_id);
  co_return co_await run_replay(state, run_id, cancel, on_frame);
}

}  // namespace corvanelle::chat
