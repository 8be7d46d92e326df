#include "inbox/inbox.hpp"

#include <fmt/format.h>

#include "json/write.hpp"
#include "runtime/log.hpp"
#include "sse/reader.hpp"

namespace corvanelle::inbox {
namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::inbox::commands");

using Result = std::expected<nlohmann::json, gateway::GatewayError>;

// Only a delivered item counts: a connection without one costs an attempt and a pause, one with an item sets
// the attempts back to 0 and reconnects at once. No status is retried, and an oversized event ends its
// connection like the end of the body.
constexpr streams::ReconnectPolicy inbox_policy{
    .command = "inbox_subscribe",
    .log_target = "app_lib::inbox::commands",
    .attempt_limit = attempt_limit,
    .reset_on_progress = true,
    .progress = streams::Progress::forwarded,
    .retryable = nullptr,
    .oversize_streak = std::nullopt,
    .streak_warning = {},
    .streak_before_attempts = false,
    .time_budget = std::nullopt,
    .pause_after_end = streams::PauseAfterEnd::unless_progress,
};

void end_with(const fw::Channel& channel, Error error) {
  (void)write_inbox_frame(channel, std::move(error));
  (void)write_inbox_frame(channel, Done{});
}

}  // namespace

streams::EventStep handle_inbox_event(const sse::SseEventView& ev, const fw::Channel& channel) {
  if (ev.event == "ping" || ev.event == "reconnect" || ev.event == "keepalive" || !ev.data) return streams::EventStep::next;
  auto dto = json::decode_text<InboxEventDto>(*ev.data);
  if (!dto) return streams::EventStep::next;
  InboxFrame frame;
  if (dto->type == "inbox.created")
    frame = Created{std::move(dto->item)};
  else if (dto->type == "inbox.updated")
    frame = Updated{std::move(dto->item)};
  else
    return streams::EventStep::next;
  if (!write_inbox_frame(channel, frame)) {
    logger->debug("inbox_subscribe: channel send failed (webview gone)");
    return streams::EventStep::end;
  }
  return streams::EventStep::forwarded;
}

std::string inbox_frame_text(const InboxFrame& frame) { return json::write(frame); }

bool write_inbox_frame(const fw::Channel& channel, const InboxFrame& frame) {
  return channel.send_text(inbox_frame_text(frame));
}

Error status_error(int status) {
  std::string code = status == 401 ? "unauthorized" : status == 403 ? "forbidden" : fmt::format("http_{}", status);
  return Error{std::move(code), fmt::format("Inbox stream returned HTTP {}.", status)};
}

asio::awaitable<Result> inbox_subscribe(gateway::GatewayState& state, streams::InboxStreamRegistry& registry,
                                        std::string sub_id, fw::Channel on_frame, streams::StreamTimings timings) {
  runtime::CancelReceiver cancel = streams::registry_insert(registry, sub_id);
  streams::RegistryGuard guard(registry, sub_id);
  const streams::StreamHandler handler{
      .on_event = [&](const sse::SseEventView& ev) { return handle_inbox_event(ev, on_frame); },
      .on_end =
          [&](const streams::StreamEnd& end) {
            if (const auto* refused = std::get_if<streams::Refused>(&end)) {
              end_with(on_frame, status_error(refused->status));
            } else {
              end_with(on_frame,
                       Error{"reconnect_budget_exhausted", "Inbox realtime connection lost; falling back to refresh."});
            }
          },
      .on_oversized = {},  // an oversized event ends its connection like the end of the body
  };
  std::string path = "/v2/members/me/inbox/stream";
  co_return co_await streams::run_reconnecting_stream(state, inbox_policy, std::move(path), cancel, handler, timings);
}

}  // namespace corvanelle::inbox
