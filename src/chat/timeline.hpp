// The frames of the thread timeline and the run replay, the service records they are made from, and the
// conversions both streams share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "json/decode.hpp"

namespace corvanelle::chat {

// One frame: its kind ("sub_message", "sub_status", "sub_effort", "sub_delta", "sub_reasoning",
// "sub_tool_start", "sub_tool_finish", "sub_sandbox", "sub_approval", "sub_question", "sub_done", "sub_gap")
// and its data object with the keys in their fixed order.
struct TimelineFrame {
  std::string kind;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
};

TimelineFrame sub_done();
TimelineFrame sub_gap();
TimelineFrame sub_status(std::string status, std::string run_id);

// {"kind":…,"data":{…}}, compact.
std::string timeline_frame_text(const TimelineFrame& frame);
// Sends the frame as one JSON message; false when the channel does not take it.
bool write_timeline_frame(const fw::Channel& channel, TimelineFrame frame);

struct TimelineEventDto {
  std::string type;
  nlohmann::json data;
};

struct StreamDeltaDto {
  std::string thread_id;
  std::string run_id;
  std::optional<std::string> agent_id;
  std::uint64_t seq = 0;
  std::string text;
  std::optional<bool> done;
  std::optional<nlohmann::json> frame;
};

struct TimelineEntryDto {
  std::string id;
  std::optional<std::string> thread_id;
  std::string author_kind;
  std::optional<std::string> author_id;
  std::string entry_type;
  std::optional<std::string> channel;
  nlohmann::json payload;
  std::string created_at;
};

struct RunLifecycleDto {
  std::string run_id;
  std::optional<std::string> agent_id;
  std::string status;
};

std::expected<TimelineEventDto, std::string> read_timeline_event(std::string_view data);
std::expected<StreamDeltaDto, std::string> read_stream_delta(const nlohmann::json& value);
std::expected<TimelineEntryDto, std::string> read_timeline_entry(const nlohmann::json& value);
std::expected<RunLifecycleDto, std::string> read_run_lifecycle(const nlohmann::json& value);

TimelineFrame timeline_frame_from_delta(StreamDeltaDto delta);
TimelineFrame message_frame_from_entry(const TimelineEntryDto& entry, std::string_view fallback_agent_id);
TimelineFrame approval_frame_from_entry(const TimelineEntryDto& entry);

}  // namespace corvanelle::chat

template <>
struct corvanelle::json::Record<corvanelle::chat::TimelineEventDto> {
  using D = corvanelle::chat::TimelineEventDto;
  static constexpr std::string_view name = "TimelineEventDto";
  static constexpr auto fields = std::make_tuple(json::field("type", &D::type), json::field("data", &D::data).defaulted());
};

template <>
struct corvanelle::json::Record<corvanelle::chat::StreamDeltaDto> {
  using D = corvanelle::chat::StreamDeltaDto;
  static constexpr std::string_view name = "StreamDeltaDto";
  static constexpr auto fields =
      std::make_tuple(json::field("threadId", &D::thread_id), json::field("runId", &D::run_id),
                      json::field("agentId", &D::agent_id), json::field("seq", &D::seq), json::field("text", &D::text),
                      json::field("done", &D::done), json::field("frame", &D::frame));
};

template <>
struct corvanelle::json::Record<corvanelle::chat::TimelineEntryDto> {
  using D = corvanelle::chat::TimelineEntryDto;
  static constexpr std::string_view name = "TimelineEntryDto";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &D::id), json::field("threadId", &D::thread_id),
      json::field("authorKind", &D::author_kind).defaulted(), json::field("authorId", &D::author_id),
      json::field("entryType", &D::entry_type).defaulted(), json::field("channel", &D::channel),
      json::field("payload", &D::payload).defaulted(), json::field("createdAt", &D::created_at).defaulted());
};

template <>
struct corvanelle::json::Record<corvanelle::chat::RunLifecycleDto> {
  using D = corvanelle::chat::RunLifecycleDto;
  static constexpr std::string_view name = "RunLifecycleDto";
  static constexpr auto fields = std::make_tuple(json::field("runId", &D::run_id), json::field("agentId", &D::agent_id),
                                                 json::field("status", &D::status));
};
