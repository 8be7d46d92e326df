// The frames of the thread timeline and the run replay, the service records they are made from, and the
// conversions both streams share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "json/decode.hpp"

namespace corvanelle::chat {

// The frames of the timeline, each written as {"kind":"<variant name>","data":{…}} with its fields in order.
struct SubMessage {
  // Every SubMessage field is written, in record order. channel has no omit_absent, unlike
  // reasoning, so an absent channel is still written.
  std::string entry_id;
  std::string agent_id;
  std::string text;
  std::optional<std::string> channel;
  std::optional<std::string> reasoning;
  nlohmann::json tool_calls;    // left out when null
  nlohmann::json attachments;   // left out when null
  nlohmann::json relayed_from;  // left out when null
  std::string created_at;
};
// Sent for every run_lifecycle event that passes the filters. On the live timeline a "failed"
// status is followed by sub_done and ends the stream.
struct SubStatus { std::string status; std::string run_id; };
struct SubEffort { std::string effort; };
// Sequence number and text of a stream delta, made by timeline_frame_from_delta.
struct SubDelta { std::int64_t seq = 0; std::string text; };
struct SubReasoning { std::int64_t seq = 0; std::string text; };
// The four optional fields are omit_absent, so an unset one is missing from data rather than null.
struct SubToolStart {
  std::int64_t seq = 0;
  std::string tool_name;
  std::string tool_use_id;
  std::optional<bool> external;
  std::optional<std::string> detail;
  std::optional<std::string> server_slug;
  std::optional<std::vector<std::string>> integrations;
};
struct SubToolFinish {
  std::int64_t seq = 0;
  std::string tool_use_id;
  std::string status;
  // Omitted from data when unset, as is error.
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
};
struct SubSandbox { std::int64_t seq = 0; std::string stream; std::string text; };
// Made by approval_frame_from_entry for approval_request entries. On the live stream it is sent
// without ending it; the replay drops such entries.
struct SubApproval {
  std::string entry_id;
  std::optional<std::string> run_id;
  std::optional<std::string> gate_id;
  std::optional<std::string> action;
  std::optional<std::string> summary;
  std::string created_at;
};
// Unlike SubApproval, entry_id is optional here and omitted when unset.
struct SubQuestion {
  std::optional<std::string> entry_id;
  std::optional<std::string> run_id;
  std::string question_id;
  std::string question;
  nlohmann::json options;
  std::string created_at;
};
// Written with empty data. The page gets it after the last frame of a stream, except when the
// channel is gone, on cancellation, or after an oversize streak.
struct SubDone {};
// Sent for a "reconnect" event and whenever an oversized event is skipped on the live timeline.
struct SubGap {};

using TimelineFrame = std::variant<SubMessage, SubStatus, SubEffort, SubDelta, SubReasoning, SubToolStart,
                                   SubToolFinish, SubSandbox, SubApproval, SubQuestion, SubDone, SubGap>;

// Builders for the frames the stream code sends directly.
TimelineFrame sub_done();
TimelineFrame sub_gap();
TimelineFrame sub_status(std::string status, std::string run_id);

// {"kind":…,"data":{…}}, compact.
std::string timeline_frame_text(const TimelineFrame& frame);
// Sends the frame as one JSON message; false when the channel does not take it.
bool write_timeline_frame(const fw::Channel& channel, const TimelineFrame& frame);

// The envelope of every timeline event. type selects which decoder reads data, and data is
// defaulted so a missing key does not fail the decode.
struct TimelineEventDto {
  std::string type;
  nlohmann::json data;
};

// No field is defaulted. The live timeline drops deltas whose thread_id is not the subscribed
// thread; the replay takes them all.
struct StreamDeltaDto {
  std::string thread_id;
  std::string run_id;
  std::optional<std::string> agent_id;
  std::uint64_t seq = 0;
  std::string text;
  std::optional<bool> done;
  std::optional<nlohmann::json> frame;
};

// authorKind, entryType, payload and createdAt are defaulted, so a missing one decodes as empty
// and matches none of the entry checks. The live timeline drops entries without a thread_id.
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

// An absent agent_id passes the live timeline's agent filter; a present one must match.
struct RunLifecycleDto {
  std::string run_id;
  std::optional<std::string> agent_id;
  std::string status;
};

// Only this reader takes raw SSE data text; the other three read the data member of an already
// decoded envelope.
std::expected<TimelineEventDto, std::string> read_timeline_event(std::string_view data);
std::expected<StreamDeltaDto, std::string> read_stream_delta(const nlohmann::json& value);
std::expected<TimelineEntryDto, std::string> read_timeline_entry(const nlohmann::json& value);
std::expected<RunLifecycleDto, std::string> read_run_lifecycle(const nlohmann::json& value);

TimelineFrame timeline_frame_from_delta(StreamDeltaDto delta);
TimelineFrame message_frame_from_entry(const TimelineEntryDto& entry, std::string_view fallback_agent_id);
TimelineFrame approval_frame_from_entry(const TimelineEntryDto& entry);

}  // namespace corvanelle::chat

// Maps wire keys to members. A field marked defaulted may be missing, and the others must be
// present.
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

namespace corvanelle::json {

// The tuple order is the output order of the keys in data, as with every frame record below.
template <>
struct Record<chat::SubMessage> {
  using F = chat::SubMessage;
  static constexpr std::string_view name = "SubMessage";
  static constexpr auto fields = std::make_tuple(
      field("entryId", &F::entry_id), field("agentId", &F::agent_id), field("text", &F::text),
      field("channel", &F::channel), field("reasoning", &F::reasoning).omit_absent(),
      field("toolCalls", &F::tool_calls).omit_absent(), field("attachments", &F::attachments).omit_absent(),
      field("relayedFrom", &F::relayed_from).omit_absent(), field("createdAt", &F::created_at));
};
template <>
struct Record<chat::SubStatus> {
  static constexpr std::string_view name = "SubStatus";
  static constexpr auto fields =
      std::make_tuple(field("status", &chat::SubStatus::status), field("runId", &chat::SubStatus::run_id));
};
template <>
struct Record<chat::SubEffort> {
  static constexpr std::string_view name = "SubEffort";
  static constexpr auto fields = std::make_tuple(field("effort", &chat::SubEffort::effort));
};
template <>
struct Record<chat::SubDelta> {
  static constexpr std::string_view name = "SubDelta";
  static constexpr auto fields =
      std::make_tuple(field("seq", &chat::SubDelta::seq), field("text", &chat::SubDelta::text));
};
template <>
struct Record<chat::SubReasoning> {
  static constexpr std::string_view name = "SubReasoning";
  static constexpr auto fields =
      std::make_tuple(field("seq", &chat::SubReasoning::seq), field("text", &chat::SubReasoning::text));
};
template <>
struct Record<chat::SubToolStart> {
  using F = chat::SubToolStart;
  static constexpr std::string_view name = "SubToolStart";
  static constexpr auto fields = std::make_tuple(
      field("seq", &F::seq), field("toolName", &F::tool_name), field("toolUseId", &F::tool_use_id),
      field("external", &F::external).omit_absent(), field("detail", &F::detail).omit_absent(),
      field("serverSlug", &F::server_slug).omit_absent(), field("integrations", &F::integrations).omit_absent());
};
template <>
struct Record<chat::SubToolFinish> {
  using F = chat::SubToolFinish;
  static constexpr std::string_view name = "SubToolFinish";
  static constexpr auto fields =
      std::make_tuple(field("seq", &F::seq), field("toolUseId", &F::tool_use_id), field("status", &F::status),
                      field("durationMs", &F::duration_ms).omit_absent(), field("error", &F::error).omit_absent());
};
template <>
struct Record<chat::SubSandbox> {
  using F = chat::SubSandbox;
  static constexpr std::string_view name = "SubSandbox";
  static constexpr auto fields =
      std::make_tuple(field("seq", &F::seq), field("stream", &F::stream), field("text", &F::text));
};
template <>
struct Record<chat::SubApproval> {
  using F = chat::SubApproval;
  static constexpr std::string_view name = "SubApproval";
  static constexpr auto fields = std::make_tuple(
      field("entryId", &F::entry_id), field("runId", &F::run_id).omit_absent(),
      field("gateId", &F::gate_id).omit_absent(), field("action", &F::action).omit_absent(),
      field("summary", &F::summary).omit_absent(), field("createdAt", &F::created_at));
};
template <>
struct Record<chat::SubQuestion> {
  using F = chat::SubQuestion;
  static constexpr std::string_view name = "SubQuestion";
  static constexpr auto fields = std::make_tuple(
      field("entryId", &F::entry_id).omit_absent(), field("runId", &F::run_id).omit_absent(),
      field("questionId", &F::question_id), field("question", &F::question), field("options", &F::options),
      field("createdAt", &F::created_at));
};
template <>
struct Record<chat::SubDone> {
  static constexpr std::string_view name = "SubDone";
  // No fields, so the data object is empty.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<chat::SubGap> {
  static constexpr std::string_view name = "SubGap";
  static constexpr auto fields = std::make_tuple();
};
// Wraps each frame as a tagged object. Example: SubStatus{"running","r1"} is written as
// {"kind":"sub_status","data":{"status":"running","runId":"r1"}}.
template <>
struct Union<chat::TimelineFrame> {
  static constexpr std::string_view name = "TimelineFrame";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr auto alternatives = std::make_tuple(
      alt<chat::SubMessage>("sub_message"), alt<chat::SubStatus>("sub_status"), alt<chat::SubEffort>("sub_effort"),
      alt<chat::SubDelta>("sub_delta"), alt<chat::SubReasoning>("sub_reasoning"),
      alt<chat::SubToolStart>("sub_tool_start"), alt<chat::SubToolFinish>("sub_tool_finish"),
      alt<chat::SubSandbox>("sub_sandbox"), alt<chat::SubApproval>("sub_approval"),
      alt<chat::SubQuestion>("sub_question"), alt<chat::SubDone>("sub_done"), alt<chat::SubGap>("sub_gap"));
};

}  // namespace corvanelle::json
