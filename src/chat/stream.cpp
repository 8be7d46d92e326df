/*
 * Relays one chat turn from the service to the front end as chat frames. chat_stream registers the
 * subscription id to get a cancel flag, then run_turn posts the turn body, checks the status and
 * passes each server-sent event's data to handle_chat_event. That function maps the envelope's
 * kind through kind_table, rebuilds a {"kind","data"} object, decodes it as a ChatFrame and sends
 * it. A bad status, a broken or overflowing body, or a decode failure ends with
 * send_stream_failure's three frames. Cancellation ends the turn without a frame.
 */
#include "chat/stream.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "streams/body.hpp"
#include "sse/reader.hpp"

namespace corvanelle::chat {

namespace {

// The log targets of this file's records: the stream's own, and the command's.
const runtime::Logger stream_logger = runtime::module_logger("app_lib::chat::stream");
const runtime::Logger commands_logger = runtime::module_logger("app_lib::chat::commands");

// Maps gateway event kinds to chat frame kinds, and several gateway kinds share one frame kind:
// "queued" becomes accepted, "routed" and "agent-finish" become final, and "agent-text" becomes
// token. Gateway kinds use hyphens where frame kinds use underscores, as in "step-start".
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kind_table = {{
    {"plan", "plan"},
    {"done", "done"},
    {"token", "token"},
    {"final", "final"},
    {"error", "error"},
    {"cache", "cache"},
    {"queued", "accepted"},
    {"routed", "final"},
    {"confirm", "confirm"},
    {"clarify", "clarify"},
    {"refused", "refused"},
    {"handoff", "handoff"},
    {"question", "question"},
    {"accepted", "accepted"},
    {"reasoning", "reasoning"},
    {"step-start", "step_start"},
    {"compaction", "compaction"},
    {"agent-text", "token"},
    {"step-finish", "step_finish"},
    {"tool_search", "tool_search"},
    {"text_retract", "text_retract"},
    {"agent-finish", "final"},
    {"agent_working", "agent_working"},
    {"agent-thinking", "reasoning"},
    {"agent_addressed", "agent_addressed"},
    {"agent-tool-call", "step_start"},
    {"agent-tool-result", "step_finish"},
}};

}  // namespace

std::string write_chat_turn_body(const ChatTurnBody& body) { return json::write(body); }

// Scans the entries linearly with an exact, case-sensitive compare. "agent-tool-call" gives
// "step_start", while "step_start" itself is not a gateway kind and gives nullopt. The result
// views the static table, so it stays valid.
std::optional<std::string_view> gateway_kind_to_frame_kind(std::string_view gateway_kind) {
  for (const auto& [from, to] : kind_table)
    if (from == gateway_kind) return to;
  return std::nullopt;
}

bool send_chat_frame(const fw::Channel& channel, const ChatFrame& frame) {
  // The text is valid JSON by construction; the channel carries JSON values.
  return channel.send_text(write_chat_frame(frame));
}

// The final frame has empty text, zero counts and no stopped reason; the error frame carries the
// given text unchanged.
void send_stream_failure(const fw::Channel& channel, const std::string& text) {
  (void)send_chat_frame(channel, ChatFrame{ChatFrame::Final{"", TokenUsage{}, std::nullopt}});
  (void)send_chat_frame(channel, ChatFrame{ChatFrame::Error{text}});
  (void)send_chat_frame(channel, ChatFrame{ChatFrame::Done{}});
}

// Returns the empty string for every error, so the interruption warning ends right after
// net::display's text.
std::string error_chain_text(const net::HttpError&) { return {}; }

EventOutcome handle_chat_event(std::optional<std::string_view> data, const fw::Channel& channel,
                               std::string& failure) {
  // An event without data, or whose data is only white space, is skipped and reading goes on.
  if (!data) return EventOutcome::next;
  const std::string_view trimmed = runtime::trim_unicode_white_space(*data);
  if (trimmed.empty()) return EventOutcome::next;
  // Data that is not JSON stops the turn. The parse error's text goes to failure, and run_turn
  // then reports it as a decode failure.
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    failure = parsed.error().to_string();
    return EventOutcome::decode_failed;
  }
  nlohmann::json& envelope = *parsed;
  // A value that is not an object, or that has no string kind, is skipped without a log record; an
  // unknown kind, by contrast, is logged.
  if (!envelope.is_object()) return EventOutcome::next;
  const auto kind = envelope.find("kind");
  if (kind == envelope.end() || !kind->is_string()) return EventOutcome::next;

  // The frame fields come from data.payload. When data is missing, is not an object or has no
  // payload, payload stays JSON null and is decoded as such.
  nlohmann::json payload;
  if (auto d = envelope.find("data"); d != envelope.end() && d->is_object()) {
    if (auto p = d->find("payload"); p != d->end()) payload = std::move(*p);
  }
  // A string _gateway_kind inside the payload overrides the envelope's kind. For example, kind
  // "token" with payload {"_gateway_kind":"agent-text","text":"hi"} is handled as "agent-text".
  std::string effective = kind->get<std::string>();
  if (payload.is_object()) {
    if (auto g = payload.find("_gateway_kind"); g != payload.end() && g->is_string()) effective = g->get<std::string>();
  }
  const auto frame_kind = gateway_kind_to_frame_kind(effective);
  if (!frame_kind) {
    stream_logger->debug("chat-stream: dropping unhandled gateway kind '{}'", effective);
    return EventOutcome::next;
  }
  // Only token frames lose the marker, so the example above becomes
  // {"kind":"token","data":{"text":"hi","gatewayKind":"agent-text"}}. Payloads for every other
  // frame kind pass on unchanged.
  if (*frame_kind == "token" && payload.is_object()) {
    if (effective == "agent-text") payload["gatewayKind"] = "agent-text";
    payload.erase("_gateway_kind");
  }
  nlohmann::json object = nlohmann::json::object();
  object["kind"] = std::string(*frame_kind);
  object["data"] = std::move(payload);
  // The rebuilt object goes through the same decoder as any frame, and its error text becomes the
  // failure without a prefix.
  auto frame = read_chat_frame_value(object);
  if (!frame) {
    failure = std::move(frame.error());
    return EventOutcome::decode_failed;
  }
  // After a failed send the callback stops reading, and no failure frames are attempted on that
  // channel.
  if (!send_chat_frame(channel, *frame)) {
    commands_logger->debug("chat_stream: channel send failed (webview gone)");
    return EventOutcome::channel_gone;
  }
  return EventOutcome::next;
}

namespace {

// Logs the failure and sends the failure frames with the prefix added; for example, text "bad"
// gives the error message "decode_failed:bad".
void decode_failure(const fw::Channel& channel, const std::string& text) {
  commands_logger->warn("chat_stream: envelope decode failed: {}", text);
  send_stream_failure(channel, "decode_failed:" + text);
}

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> run_turn(gateway::GatewayState& state,
                                                                               const ChatTurnBody& body,
                                                                               const runtime::CancelReceiver& cancel,
                                                                               const fw::Channel& channel) {
  // Without a target no request is made: the gateway error goes back to the caller and no frame is
  // sent.
  auto target = co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
  if (!target) co_return std::unexpected(target.error());

  net::Request request;
  request.method = "POST";
  request.url = gateway::join_url(target->base, "/v2/assistant/turns");
  request.headers.push_back(gateway::bearer_header(*target->token));
  request.headers.push_back({"content-type", "application/json"});
  request.body = net::JsonBody{write_chat_turn_body(body)};
  // The flag is checked before and after opening, so a turn cancelled at either point returns null
  // without frames. A Cancelled error from the open is handled the same way.
  if (cancel.is_cancelled()) co_return nullptr;
  auto response = co_await net::open_stream(target->client, std::move(request), &cancel);
  if (cancel.is_cancelled()) co_return nullptr;
  // Every other open error is returned as a GatewayError, again without any frame.
  if (!response) {
    if (std::holds_alternative<net::Cancelled>(response.error())) co_return nullptr;
    co_return std::unexpected(gateway::gateway_error_from_http(response.error()));
  }

  // Any status outside 200 to 299 ends the turn with failure frames whose error text is the
  // status, a colon, then the reply text, e.g. "502:" followed by that text.
  if (response->status < 200 || response->status > 299) {
    // The error body's start: at most 1 MiB is read, and an unsubscribe stops the read without a frame.
    auto text = co_await streams::read_error_body(*response, cancel, streams::error_body_limit);
    if (!text) co_return nullptr;
    send_stream_failure(channel, fmt::format("{}:{}", response->status, gateway::reply_text(*text)));
    co_return nullptr;
  }

  // failure and outcome are captured by reference so the switch below can see what the last event
  // did. The callback returns false, stopping the read, on any outcome other than next.
  std::string failure;
  EventOutcome outcome = EventOutcome::next;
  std::function<bool(const sse::SseEventView&)> on_event = [&](const sse::SseEventView& ev) {
    outcome = handle_chat_event(ev.data, channel, failure);
    return outcome == EventOutcome::next;
  };
  const auto read = co_await streams::read_body_events(*response, cancel, std::move(on_event));
  // ended and cancelled send nothing here. A broken body is logged together with whether it timed
  // out, then ends with "stream_interrupted". An overflow is reported as a decode failure with the
  // overflow's display text.
  switch (read.outcome) {
    case streams::BodyEvents::ended:
    case streams::BodyEvents::cancelled:
      break;
    case streams::BodyEvents::broken:
      commands_logger->warn("chat_stream: stream interrupted (is_timeout={}): {}{}",
                   std::holds_alternative<net::Timeout>(*read.error), net::display(*read.error),
                   error_chain_text(*read.error));
      send_stream_failure(channel, "stream_interrupted");
      break;
    case streams::BodyEvents::overflow:
      decode_failure(channel, sse::sse_overflow_display({read.overflow_bytes}));
      break;
    // stopped comes only from the callback: a decode failure is reported, and a closed channel
    // ends the turn silently.
    case streams::BodyEvents::stopped:
      if (outcome == EventOutcome::decode_failed) decode_failure(channel, failure);
      break;
  }
  // A turn that ran, however it ended, yields JSON null.
  co_return nullptr;
}

}  // namespace

// body is taken by value so it lives in this coroutine's frame while run_turn holds a reference to
// it, and the same holds for cancel. The guard is built right after the insert and lasts until
// run_turn's await finishes.
asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_stream(gateway::GatewayState& state,
                                                                                   streams::ChatStreamRegistry& registry,
                                                                                   ChatTurnBody body,
                                                                                   std::string sub_id,
                                                                                   fw::Channel on_frame) {
  runtime::CancelReceiver cancel = streams::registry_insert(registry, sub_id);
  streams::RegistryGuard guard(registry, sub_id);
  co_return co_await run_turn(state, body, cancel, on_frame);
}

}  // namespace corvanelle::chat
