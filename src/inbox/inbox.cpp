#include "inbox/inbox.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/client.hpp"
#include "json/write.hpp"
#include "sse/reader.hpp"

namespace corvanelle::inbox {
namespace {

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

struct Text {
  std::string& out;
  void operator()(const Created& f) { item("created", f.item); }
  void operator()(const Updated& f) { item("updated", f.item); }
  void operator()(const Error& f) {
    out += R"({"kind":"error","data":{"code":)";
    json::write_string(out, f.code);
    out += R"(,"message":)";
    json::write_string(out, f.message);
    out += "}}";
  }
  void operator()(const Done&) { out += R"({"kind":"done","data":{}})"; }
  void item(std::string_view kind, const nlohmann::json& v) {
    out += R"({"kind":")";
    out += kind;
    out += R"(","data":{"item":)";
    json::write_value(out, v);
    out += "}}";
  }
};

void end_with(const fw::Channel& channel, Error error) {
  (void)write_inbox_frame(channel, std::move(error));
  (void)write_inbox_frame(channel, Done{});
}

}  // namespace

std::string inbox_frame_text(const InboxFrame& frame) {
  std::string out;
  std::visit(Text{out}, frame);
  return out;
}

bool write_inbox_frame(const fw::Channel& channel, InboxFrame frame) {
  return channel.send_text(inbox_frame_text(frame));
}

Error status_error(int status) {
  std::string code = status == 401 ? "unauthorized" : status == 403 ? "forbidden" : fmt::format("http_{}", status);
  return Error{std::move(code), fmt::format("Inbox stream returned HTTP {}.", status)};
}

namespace {

// Handles one event; false when the channel is gone. Sets `forwarded` after a delivered item.
bool handle_inbox_event(const sse::SseEvent& ev, const fw::Channel& channel, bool& forwarded) {
  if (ev.event == "ping" || ev.event == "reconnect" || ev.event == "keepalive" || !ev.data) return true;
  auto dto = json::decode_text<InboxEventDto>(*ev.data);
  if (!dto) return true;
  InboxFrame frame;
  if (dto->type == "inbox.created")
    frame = Created{std::move(dto->item)};
  else if (dto->type == "inbox.updated")
    frame = Updated{std::move(dto->item)};
  else
    return true;
  if (!write_inbox_frame(channel, std::move(frame))) {
    spdlog::debug("inbox_subscribe: channel send failed (webview gone)");
    return false;
  }
  forwarded = true;
  return true;
}

asio::awaitable<Result> run_inbox(gateway::GatewayState& state, const runtime::CancelReceiver& cancel,
                                  const fw::Channel& channel, const chat::StreamTimings& timings) {
  std::optional<std::string> last_event_id;
  std::uint32_t attempts = 0;
  for (;;) {
    if (cancel.is_cancelled()) co_return nullptr;
    if (attempts >= attempt_limit) {
      end_with(channel, Error{"reconnect_budget_exhausted", "Inbox realtime connection lost; falling back to refresh."});
      co_return nullptr;
    }
    auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
    if (!target) co_return std::unexpected(target.error());

    bool forwarded = false;
    {
      auto opened = co_await chat::open_event_stream(*target, "/v2/members/me/inbox/stream", last_event_id, cancel);
      if (!opened) co_return nullptr;
      if (!*opened) {
        spdlog::warn("inbox_subscribe: connect failed: {}", net::display(opened->error()));
      } else if (auto status = (*opened)->status; status < 200 || status > 299) {
        spdlog::warn("inbox_subscribe: http {}", status);
        end_with(channel, status_error(status));
        co_return nullptr;
      } else {
        bool gone = false;
        std::function<bool(const sse::SseEvent&)> on_event = [&](const sse::SseEvent& ev) {
          if (ev.id && chat::usable_event_id(*ev.id)) last_event_id = ev.id;
          gone = !handle_inbox_event(ev, channel, forwarded);
          return !gone;
        };
        const auto read = co_await chat::read_body_events(**opened, cancel, on_event);
        if (read.outcome == chat::BodyEvents::cancelled || gone) co_return nullptr;
        if (read.outcome == chat::BodyEvents::overflow) {
          spdlog::warn("inbox_subscribe: {} — reconnecting", sse::sse_overflow_display({read.overflow_bytes}));
        }
      }
    }
    if (forwarded) {
      attempts = 0;
      continue;
    }
    ++attempts;
    if (co_await runtime::sleep_or_cancel(cancel, timings.next_pause())) co_return nullptr;
  }
}

}  // namespace

asio::awaitable<Result> inbox_subscribe(gateway::GatewayState& state, sse::InboxStreamRegistry& registry,
                                        std::string sub_id, fw::Channel on_frame, chat::StreamTimings timings) {
  runtime::CancelReceiver cancel = sse::registry_insert(registry, sub_id);
  sse::RegistryGuard guard(registry, sub_id);
  co_return co_await run_inbox(state, cancel, on_frame, timings);
}

}  // namespace corvanelle::inbox
