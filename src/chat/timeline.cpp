#include "chat/timeline.hpp"

#include "json/write.hpp"

namespace corvanelle::chat {
namespace {

using OJ = nlohmann::ordered_json;

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member when it is a string (possibly empty), else "".
std::string text_of(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The member when it is a non-empty string.
std::optional<std::string> non_empty_text_of(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
  return std::nullopt;
}

// The member when it is a string, the empty string included.
std::optional<std::string> string_of(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

OJ ordered(const nlohmann::json& v) { return OJ::parse(v.dump()); }

void put_optional(OJ& data, const char* key, const std::optional<std::string>& v) {
  if (v) data[key] = *v;
}

TimelineFrame frame(std::string kind, OJ data = OJ::object()) { return TimelineFrame{std::move(kind), std::move(data)}; }

}  // namespace

TimelineFrame sub_done() { return frame("sub_done"); }
TimelineFrame sub_gap() { return frame("sub_gap"); }

TimelineFrame sub_status(std::string status, std::string run_id) {
  OJ data = OJ::object();
  data["status"] = std::move(status);
  data["runId"] = std::move(run_id);
  return frame("sub_status", std::move(data));
}

std::string timeline_frame_text(const TimelineFrame& f) {
  std::string out;
  out.reserve(128);
  out += R"({"kind":)";
  json::write_string(out, f.kind);
  out += R"(,"data":)";
  json::write_value(out, f.data);
  out += '}';
  return out;
}

bool write_timeline_frame(const fw::Channel& channel, TimelineFrame f) {
  return channel.send_text(timeline_frame_text(f));
}

std::expected<TimelineEventDto, std::string> read_timeline_event(std::string_view data) {
  auto r = json::decode_text<TimelineEventDto>(data);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}
std::expected<StreamDeltaDto, std::string> read_stream_delta(const nlohmann::json& value) {
  return json::decode<StreamDeltaDto>(value);
}
std::expected<TimelineEntryDto, std::string> read_timeline_entry(const nlohmann::json& value) {
  return json::decode<TimelineEntryDto>(value);
}
std::expected<RunLifecycleDto, std::string> read_run_lifecycle(const nlohmann::json& value) {
  return json::decode<RunLifecycleDto>(value);
}

TimelineFrame timeline_frame_from_delta(StreamDeltaDto delta) {
  // The frame's seq is signed; the 64 bits are copied as they are.
  const auto seq = static_cast<std::int64_t>(delta.seq);
  const nlohmann::json f = delta.frame.value_or(nullptr);
  const auto* kind_member = member(f, "kind");
  const std::string kind = kind_member && kind_member->is_string() ? kind_member->get<std::string>() : std::string();
  OJ data = OJ::object();
  if (kind == "status") {
    return sub_status(text_of(f, "status"), delta.run_id);
  }
  if (kind == "effort") {
    data["effort"] = text_of(f, "effort");
    return frame("sub_effort", std::move(data));
  }
  if (kind == "sandbox") {
    data["seq"] = seq;
    data["stream"] = text_of(f, "stream");
    data["text"] = text_of(f, "text");
    return frame("sub_sandbox", std::move(data));
  }
  if (kind == "thinking" || kind == "reasoning") {
    data["seq"] = seq;
    data["text"] = text_of(f, "text");
    return frame("sub_reasoning", std::move(data));
  }
  if (kind == "question") {
    put_optional(data, "entryId", non_empty_text_of(f, "entryId"));
    auto run_id = non_empty_text_of(f, "runId");
    if (!run_id && !delta.run_id.empty()) run_id = delta.run_id;
    put_optional(data, "runId", run_id);
    data["questionId"] = text_of(f, "questionId");
    data["question"] = text_of(f, "question");
    const auto* options = member(f, "options");
    data["options"] = options ? ordered(*options) : OJ();
    data["createdAt"] = text_of(f, "createdAt");
    return frame("sub_question", std::move(data));
  }
  if (kind == "tool_start") {
    data["seq"] = seq;
    data["toolName"] = text_of(f, "toolName");
    data["toolUseId"] = text_of(f, "toolUseId");
    if (const auto* ext = member(f, "external"); ext && ext->is_boolean()) data["external"] = ext->get<bool>();
    put_optional(data, "detail", non_empty_text_of(f, "detail"));
    put_optional(data, "serverSlug", non_empty_text_of(f, "serverSlug"));
    if (const auto* list = member(f, "integrations"); list && list->is_array()) {
      OJ names = OJ::array();
      for (const auto& e : *list)
        if (e.is_string()) names.push_back(e.get<std::string>());
      if (!names.empty()) data["integrations"] = std::move(names);
    }
    return frame("sub_tool_start", std::move(data));
  }
  if (kind == "tool_finish") {
    data["seq"] = seq;
    data["toolUseId"] = text_of(f, "toolUseId");
    data["status"] = text_of(f, "status");
    if (const auto* d = member(f, "durationMs"); d && d->is_number_integer()) {
      if (d->is_number_unsigned())
        data["durationMs"] = d->get<std::uint64_t>();
      else if (d->get<std::int64_t>() >= 0)
        data["durationMs"] = static_cast<std::uint64_t>(d->get<std::int64_t>());
    }
    put_optional(data, "error", non_empty_text_of(f, "error"));
    return frame("sub_tool_finish", std::move(data));
  }
  data["seq"] = seq;
  data["text"] = std::move(delta.text);
  return frame("sub_delta", std::move(data));
}

TimelineFrame message_frame_from_entry(const TimelineEntryDto& e, std::string_view fallback_agent_id) {
  const nlohmann::json& p = e.payload;
  OJ data = OJ::object();
  data["entryId"] = e.id;
  data["agentId"] = e.author_id ? *e.author_id : std::string(fallback_agent_id);
  data["text"] = text_of(p, "text");
  data["channel"] = e.channel ? OJ(*e.channel) : OJ();
  put_optional(data, "reasoning", string_of(p, "reasoning"));
  for (const char* key : {"toolCalls", "attachments", "relayedFrom"}) {
    const auto* m = member(p, key);
    if (m && !m->is_null()) data[key] = ordered(*m);
  }
  data["createdAt"] = e.created_at;
  return frame("sub_message", std::move(data));
}

TimelineFrame approval_frame_from_entry(const TimelineEntryDto& e) {
  const nlohmann::json& p = e.payload;
  OJ data = OJ::object();
  data["entryId"] = e.id;
  for (const char* key : {"runId", "gateId", "action", "summary"}) put_optional(data, key, string_of(p, key));
  data["createdAt"] = e.created_at;
  return frame("sub_approval", std::move(data));
}

}  // namespace corvanelle::chat
