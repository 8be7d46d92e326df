// The frames of one chat turn as the front end receives them: 20 kinds, each with its own fields, written
// as compact JSON and read back from the {"kind","data"} objects built from the service's events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"

namespace corvanelle::chat {

// Token counts of one turn, carried inside the final frame under its usage key.
struct TokenUsage {
  // Zero-initialised, so the default TokenUsage sent in the empty final frame of a stream failure
  // writes 0 for both counts.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> cost_usd_micros;
  // Compares member by member: two usages are equal only when all five members match, and an
  // absent optional differs from a present zero.
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// One frame of a chat turn, held as a single variant. The active alternative decides both the name
// written under "kind" and the fields written under "data". Each alternative's position in Variant
// must equal the index of its name in chat_frame_kinds, and the Union alternatives below must
// follow the same order.
struct ChatFrame {
  // Answer text. The stream relay sets gateway_kind to "agent-text" when the event came from that
  // gateway kind; when absent it is written as null.
  struct Token { std::string text; std::optional<std::string> gateway_kind; };
  struct Reasoning { std::string text; };
  // Start of one tool call. args holds raw JSON of any shape, and the three server fields are left
  // out of the written object when absent.
  struct StepStart {
    std::string tool_name;
    nlohmann::json args;
    std::string call_id;
    std::optional<std::string> server_id;
    std::optional<std::string> server_slug;
    std::optional<std::vector<std::string>> integrations;
  };
  // End of a tool call, keyed under the same callId name as StepStart. result is raw JSON, and
  // error is written as null when absent.
  struct StepFinish { std::string call_id; nlohmann::json result; std::optional<std::string> error; };
  // plan holds raw JSON, and threadId is written as null when absent.
  struct Plan { std::string intent; nlohmann::json plan; std::optional<std::string> thread_id; };
  struct Confirm { std::string confirm_id; std::string summary; std::optional<std::string> tool_name; };
  // options holds raw JSON of any shape, and actorLabel is left out when absent.
  struct Question {
    std::string question_id;
    std::string question;
    nlohmann::json options;
    std::optional<std::string> actor_label;
  };
  struct Clarify { std::string reason; };
  struct Refused { std::string reason; };
  // taskId is left out when absent while threadId is written as null, so the two optionals of this
  // frame serialise differently.
  struct Handoff { std::string agent_id; std::optional<std::string> task_id; std::optional<std::string> thread_id; };
  // Both optionals are written as null when absent.
  struct AgentAddressed {
    std::string agent_id;
    std::optional<std::string> channel;
    std::optional<std::string> sender_human_id;
  };
  // thread_id is required here, unlike in Handoff, and task_id is left out when absent.
  struct AgentWorking {
    std::string agent_id;
    std::string agent_name;
    std::string thread_id;
    std::optional<std::string> task_id;
  };
  // The stream relay maps both gateway kinds "queued" and "accepted" to this frame; request_id is
  // written as null when absent.
  struct Accepted { std::optional<std::string> request_id; };
  // The relay sends this frame for the gateway kinds "final", "routed" and "agent-finish". It also
  // opens each failure sequence of send_stream_failure, with empty text and zero usage.
  // stopped_reason is read from either stoppedReason or stopped_reason and left out when absent.
  struct Final { std::string text; TokenUsage usage; std::optional<std::string> stopped_reason; };
  // Both token counts are read under the camelCase or the snake_case name. ratio is a double taken
  // as given; nothing here computes it from the counts.
  struct Cache { std::uint64_t read_tokens = 0; std::uint64_t write_tokens = 0; double ratio = 0; };
  // Carries one unsigned count, which defaults to 0.
  struct TextRetract { std::uint64_t keep = 0; };
  // count is stored as given and is never checked against the length of tools. error is left out
  // when absent.
  struct ToolSearch {
    std::string query;
    std::uint64_t count = 0;
    std::vector<std::string> tools;
    std::optional<std::string> error;
  };
  // summary is written as null when absent.
  struct Compaction { std::optional<std::string> summary; };
  struct Error { std::string message; };
  // Has no fields, so its record's field tuple is empty. The stream relay sends it last in each
  // failure sequence.
  struct Done {};

  using Variant = std::variant<Token, Reasoning, StepStart, StepFinish, Plan, Confirm, Question, Clarify, Refused,
                               Handoff, AgentAddressed, AgentWorking, Accepted, Final, Cache, TextRetract,
                               ToolSearch, Compaction, Error, Done>;
  // The only member. A frame is built by wrapping one alternative, as in
  // ChatFrame{ChatFrame::Done{}}.
  Variant value;
};

// The 20 kind names, in variant order.
inline constexpr std::string_view chat_frame_kinds[] = {
    "token",   "reasoning",       "step_start",    "step_finish", "plan",  "confirm",      "question",
    "clarify", "refused",         "handoff",       "agent_addressed", "agent_working", "accepted", "final",
    "cache",   "text_retract",    "tool_search",   "compaction",  "error", "done"};

// Looks the name up by variant index. For example, a Final frame is alternative 13 and gives
// "final". These names match the Union tags below, so the result equals the "kind" value written
// for the frame.
std::string_view chat_frame_kind(const ChatFrame& frame);

// The frame's compact JSON text: {"kind":…,"data":{…}} with the fields in their fixed order.
std::string write_chat_frame(const ChatFrame& frame);
// Writes the same text into a string the caller supplies. write_chat_frame calls it with a fresh
// string reserved to 128 bytes.
void write_chat_frame_to(std::string& out, const ChatFrame& frame);

// Reads the {"kind","data"} object; the error is the one-line decode text.
std::expected<ChatFrame, std::string> read_chat_frame_value(const nlohmann::json& value);

}  // namespace corvanelle::chat

// How each frame is read and written: the kind names the variant ("kind"), its fields sit in "data" in
// their written order. A field left out when absent is marked omit_absent; the others are written as null.
namespace corvanelle::json {

// The records of the variants take only an object.
#define CORVANELLE_CHAT_FRAME_RECORD(Type, fields_tuple)        \
  template <>                                                   \
  struct Record<chat::ChatFrame::Type> {                        \
    using F = chat::ChatFrame::Type;                            \
    static constexpr std::string_view name = #Type;             \
    static constexpr bool array_form = false;                   \
    static constexpr auto fields = fields_tuple;                \
  };

// Unlike the frame records produced by the macro, this record declares no array_form member. It
// describes the object nested under Final's usage key.
template <>
struct Record<chat::TokenUsage> {
  using U = chat::TokenUsage;
  static constexpr std::string_view name = "TokenUsage";
  // The tuple order is the written key order. Only costUsdMicros is omitted when absent and has a
  // snake_case alias, so a default usage writes
  // {"inputTokens":0,"outputTokens":0,"cacheReadTokens":null,"cacheCreationTokens":null}.
  static constexpr auto fields = std::make_tuple(
      field("inputTokens", &U::input_tokens), field("outputTokens", &U::output_tokens),
      field("cacheReadTokens", &U::cache_read_tokens), field("cacheCreationTokens", &U::cache_creation_tokens),
      field("costUsdMicros", &U::cost_usd_micros).alias("cost_usd_micros").omit_absent());
};

// Each use of the macro specialises Record for one alternative and names it after the type, e.g.
// "Token". The order inside each tuple is the order of the keys in "data".
CORVANELLE_CHAT_FRAME_RECORD(Token, std::make_tuple(field("text", &F::text), field("gatewayKind", &F::gateway_kind)))
CORVANELLE_CHAT_FRAME_RECORD(Reasoning, std::make_tuple(field("text", &F::text)))
CORVANELLE_CHAT_FRAME_RECORD(StepStart,
                             std::make_tuple(field("toolName", &F::tool_name), field("args", &F::args).defaulted(),
                                             field("callId", &F::call_id),
                                             field("serverId", &F::server_id).omit_absent(),
                                             field("serverSlug", &F::server_slug).omit_absent(),
                                             field("integrations", &F::integrations).omit_absent()))
CORVANELLE_CHAT_FRAME_RECORD(StepFinish, std::make_tuple(field("callId", &F::call_id),
                                                         field("result", &F::result).defaulted(),
                                                         field("error", &F::error)))
CORVANELLE_CHAT_FRAME_RECORD(Plan, std::make_tuple(field("intent", &F::intent), field("plan", &F::plan),
                                                   field("threadId", &F::thread_id)))
CORVANELLE_CHAT_FRAME_RECORD(Confirm, std::make_tuple(field("confirmId", &F::confirm_id), field("summary", &F::summary),
                                                      field("toolName", &F::tool_name)))
CORVANELLE_CHAT_FRAME_RECORD(Question, std::make_tuple(field("questionId", &F::question_id),
                                                       field("question", &F::question),
                                                       field("options", &F::options).defaulted(),
                                                       field("actorLabel", &F::actor_label).omit_absent()))
CORVANELLE_CHAT_FRAME_RECORD(Clarify, std::make_tuple(field("reason", &F::reason)))
CORVANELLE_CHAT_FRAME_RECORD(Refused, std::make_tuple(field("reason", &F::reason)))
CORVANELLE_CHAT_FRAME_RECORD(Handoff, std::make_tuple(field("agentId", &F::agent_id),
                                                      field("taskId", &F::task_id).omit_absent(),
                                                      field("threadId", &F::thread_id)))
CORVANELLE_CHAT_FRAME_RECORD(AgentAddressed, std::make_tuple(field("agentId", &F::agent_id),
                                                             field("channel", &F::channel),
                                                             field("senderHumanId", &F::sender_human_id)))
CORVANELLE_CHAT_FRAME_RECORD(AgentWorking, std::make_tuple(field("agentId", &F::agent_id),
                                                           field("agentName", &F::agent_name),
                                                           field("threadId", &F::thread_id),
                                                           field("taskId", &F::task_id).omit_absent()))
CORVANELLE_CHAT_FRAME_RECORD(Accepted, std::make_tuple(field("requestId", &F::request_id)))
CORVANELLE_CHAT_FRAME_RECORD(Final, std::make_tuple(field("text", &F::text), field("usage", &F::usage),
                                                    field("stoppedReason", &F::stopped_reason)
                                                        .alias("stopped_reason")
                                                        .omit_absent()))
CORVANELLE_CHAT_FRAME_RECORD(Cache, std::make_tuple(field("readTokens", &F::read_tokens).alias("read_tokens"),
                                                    field("writeTokens", &F::write_tokens).alias("write_tokens"),
                                                    field("ratio", &F::ratio)))
CORVANELLE_CHAT_FRAME_RECORD(TextRetract, std::make_tuple(field("keep", &F::keep)))
CORVANELLE_CHAT_FRAME_RECORD(ToolSearch, std::make_tuple(field("query", &F::query), field("count", &F::count).defaulted(),
                                                         field("tools", &F::tools).defaulted(),
                                                         field("error", &F::error).omit_absent()))
CORVANELLE_CHAT_FRAME_RECORD(Compaction, std::make_tuple(field("summary", &F::summary)))
CORVANELLE_CHAT_FRAME_RECORD(Error, std::make_tuple(field("message", &F::message)))
CORVANELLE_CHAT_FRAME_RECORD(Done, std::make_tuple())

#undef CORVANELLE_CHAT_FRAME_RECORD

template <>
struct Union<chat::ChatFrame::Variant> {
  using F = chat::ChatFrame;
  static constexpr std::string_view name = "ChatFrame";
  // A frame is written as {"kind":tag,"data":fields}, e.g.
  // {"kind":"clarify","data":{"reason":"…"}}.
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  // Pairs each wire tag with its alternative, in the variant's order and with the same tags as
  // chat_frame_kinds. This keeps the written kind and the name returned by chat_frame_kind in
  // agreement.
  static constexpr auto alternatives = std::make_tuple(
      alt<F::Token>("token", "Token"), alt<F::Reasoning>("reasoning", "Reasoning"),
      alt<F::StepStart>("step_start", "StepStart"), alt<F::StepFinish>("step_finish", "StepFinish"),
      alt<F::Plan>("plan", "Plan"), alt<F::Confirm>("confirm", "Confirm"), alt<F::Question>("question", "Question"),
      alt<F::Clarify>("clarify", "Clarify"), alt<F::Refused>("refused", "Refused"),
      alt<F::Handoff>("handoff", "Handoff"), alt<F::AgentAddressed>("agent_addressed", "AgentAddressed"),
      alt<F::AgentWorking>("agent_working", "AgentWorking"), alt<F::Accepted>("accepted", "Accepted"),
      alt<F::Final>("final", "Final"), alt<F::Cache>("cache", "Cache"),
      alt<F::TextRetract>("text_retract", "TextRetract"), alt<F::ToolSearch>("tool_search", "ToolSearch"),
      alt<F::Compaction>("compaction", "Compaction"), alt<F::Error>("error", "Error"), alt<F::Done>("done", "Done"));
};

}  // namespace corvanelle::json
