// One chat turn: the turn body sent to the service, the gateway-event → frame mapping, and the command
// that relays the service's answer as chat frames.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chat/frame.hpp"
#include "fw/invocation.hpp"
#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "json/decode.hpp"
#include "net/http.hpp"
#include "streams/registry.hpp"

namespace corvanelle::chat {

namespace asio = boost::asio;

struct ChatTurnBody {
  std::string text;
  std::string conversation_id;
  std::optional<nlohmann::json> masking_receipt;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> space_id;
  std::vector<std::string> mentions;
  std::optional<bool> full_run;
  std::optional<std::string> permission_mode;
  std::optional<std::string> model;
  std::optional<bool> enable_thinking;
  std::optional<std::string> thinking_level;
  std::optional<std::vector<nlohmann::json>> attachments;
  std::optional<std::string> answered_question_id;
  std::optional<std::string> answer_value;
};

// The request body: compact JSON, keys in declared order, absent optionals left out.
std::string write_chat_turn_body(const ChatTurnBody& body);

// The chat frame kind of a gateway kind; nullopt when the kind is not handled.
std::optional<std::string_view> gateway_kind_to_frame_kind(std::string_view gateway_kind);

// Sends one frame as one JSON message; false when the channel no longer takes messages.
bool send_chat_frame(const fw::Channel& channel, const ChatFrame& frame);
// final (empty), error with `text`, done; each attempted whatever the previous send gave.
void send_stream_failure(const fw::Channel& channel, const std::string& text);

// " <- cause" for each underlying cause of the client error; the client's errors carry none.
std::string error_chain_text(const net::HttpError& error);

// The outcome of one event of the turn's body.
enum class EventOutcome { next, channel_gone, decode_failed };
// Handles one event's data (steps: skip blank, parse, envelope, kind table, read, send). On a decode
// failure `failure` holds the text (without the "decode_failed:" prefix).
EventOutcome handle_chat_event(std::optional<std::string_view> data, const fw::Channel& channel,
                               std::string& failure);

asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> chat_stream(gateway::GatewayState& state,
                                                                                   streams::ChatStreamRegistry& registry,
                                                                                   ChatTurnBody body,
                                                                                   std::string sub_id,
                                                                                   fw::Channel on_frame);

}  // namespace corvanelle::chat

template <>
struct corvanelle::json::Record<corvanelle::chat::ChatTurnBody> {
  using B = corvanelle::chat::ChatTurnBody;
  static constexpr std::string_view name = "ChatTurnBody";
  static constexpr auto fields = std::make_tuple(
      json::field("text", &B::text), json::field("conversationId", &B::conversation_id),
      json::field("maskingReceipt", &B::masking_receipt).omit_absent(),
      json::field("idempotencyKey", &B::idempotency_key).omit_absent(),
      json::field("spaceId", &B::space_id).omit_absent(), json::field("mentions", &B::mentions).defaulted(),
      json::field("fullRun", &B::full_run).omit_absent(),
      json::field("permissionMode", &B::permission_mode).omit_absent(),
      json::field("model", &B::model).omit_absent(), json::field("enableThinking", &B::enable_thinking).omit_absent(),
      json::field("thinkingLevel", &B::thinking_level).omit_absent(),
      json::field("attachments", &B::attachments).omit_absent(),
      json::field("answeredQuestionId", &B::answered_question_id).omit_absent(),
      json::field("answerValue", &B::answer_value).omit_absent());
};
