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

namespace corvanelle::chat {

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> cost_usd_micros;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ChatFrame {
  struct Token { std::string text; std::optional<std::string> gateway_kind; };
  struct Reasoning { std::string text; };
  struct StepStart {
    std::string tool_name;
    nlohmann::json args;
    std::string call_id;
    std::optional<std::string> server_id;
    std::optional<std::string> server_slug;
    std::optional<std::vector<std::string>> integrations;
  };
  struct StepFinish { std::string call_id; nlohmann::json result; std::optional<std::string> error; };
  struct Plan { std::string intent; nlohmann::json plan; std::optional<std::string> thread_id; };
  struct Confirm { std::string confirm_id; std::string summary; std::optional<std::string> tool_name; };
  struct Question {
    std::string question_id;
    std::string question;
    nlohmann::json options;
    std::optional<std::string> actor_label;
  };
  struct Clarify { std::string reason; };
  struct Refused { std::string reason; };
  struct Handoff { std::string agent_id; std::optional<std::string> task_id; std::optional<std::string> thread_id; };
  struct AgentAddressed {
    std::string agent_id;
    std::optional<std::string> channel;
    std::optional<std::string> sender_human_id;
  };
  struct AgentWorking {
    std::string agent_id;
    std::string agent_name;
    std::string thread_id;
    std::optional<std::string> task_id;
  };
  struct Accepted { std::optional<std::string> request_id; };
  struct Final { std::string text; TokenUsage usage; std::optional<std::string> stopped_reason; };
  struct Cache { std::uint64_t read_tokens = 0; std::uint64_t write_tokens = 0; double ratio = 0; };
  struct TextRetract { std::uint64_t keep = 0; };
  struct ToolSearch {
    std::string query;
    std::uint64_t count = 0;
    std::vector<std::string> tools;
    std::optional<std::string> error;
  };
  struct Compaction { std::optional<std::string> summary; };
  struct Error { std::string message; };
  struct Done {};

  using Variant = std::variant<Token, Reasoning, StepStart, StepFinish, Plan, Confirm, Question, Clarify, Refused,
                               Handoff, AgentAddressed, AgentWorking, Accepted, Final, Cache, TextRetract,
                               ToolSearch, Compaction, Error, Done>;
  Variant value;
};

// The 20 kind names, in variant order.
inline constexpr std::string_view chat_frame_kinds[] = {
    "token",   "reasoning",       "step_start",    "step_finish", "plan",  "confirm",      "question",
    "clarify", "refused",         "handoff",       "agent_addressed", "agent_working", "accepted", "final",
    "cache",   "text_retract",    "tool_search",   "compaction",  "error", "done"};

std::string_view chat_frame_kind(const ChatFrame& frame);

// The frame's compact JSON text: {"kind":…,"data":{…}} with the fields in their fixed order.
std::string write_chat_frame(const ChatFrame& frame);
void write_chat_frame_to(std::string& out, const ChatFrame& frame);

// Reads the {"kind","data"} object; the error is the one-line decode text.
std::expected<ChatFrame, std::string> read_chat_frame_value(const nlohmann::json& value);

}  // namespace corvanelle::chat
