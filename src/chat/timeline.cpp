/*
 * Turns the timeline stream's decoded data into frames for the front end and writes them to a
 * channel as JSON text. The read functions only decode. timeline_frame_from_delta picks a frame
 * type from the string "kind" of a delta's frame, and message and approval frames are built from
 * an entry's payload. Members that are missing or of the wrong type become empty strings, nullopt
 * or JSON null, never errors.
 */
#include "chat/timeline.hpp"

#include "json/write.hpp"

namespace corvanelle::chat {
namespace {

// Returns nullptr for a non-object value or a missing key; the helpers below build on it.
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

}  // namespace

TimelineFrame sub_done() { return SubDone{}; }
TimelineFrame sub_gap() { return SubGap{}; }
TimelineFrame sub_status(std::string status, std::string run_id) { return SubStatus{std::move(status), std::move(run_id)}; }

std::string timeline_frame_text(const TimelineFrame& f) {
  std::string out;
  out.reserve(128);
  json::write_to(out, f);
  return out;
}

bool write_timeline_frame(const fw::Channel& channel, const TimelineFrame& f) {
  return channel.send_text(timeline_frame_text(f));
}

// Decodes from the event's raw text, whereas the other readers take an already parsed value.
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
  // An absent frame becomes JSON null, whose kind reads as "", so the delta falls through to a
  // plain text delta.
  const nlohmann::json f = delta.frame.value_or(nullptr);
  const auto* kind_member = member(f, "kind");
  const std::string kind = kind_member && kind_member->is_string() ? kind_member->get<std::string>() : std::string();
  // Status frames take their run id from the delta, not from the frame.
  if (kind == "status") return sub_status(text_of(f, "status"), delta.run_id);
  if (kind == "effort") return SubEffort{text_of(f, "effort")};
  if (kind == "sandbox") return SubSandbox{seq, text_of(f, "stream"), text_of(f, "text")};
  // thinking and reasoning both produce the same reasoning frame.
  if (kind == "thinking" || kind == "reasoning") return SubReasoning{seq, text_of(f, "text")};
  if (kind == "question") {
    // The run id is the frame's non-empty runId, else the delta's run id when non-empty, else
    // none. options is copied whatever its type, and is null when missing.
    auto run_id = non_empty_text_of(f, "runId");
    if (!run_id && !delta.run_id.empty()) run_id = delta.run_id;
    const auto* options = member(f, "options");
    return SubQuestion{non_empty_text_of(f, "entryId"), std::move(run_id), text_of(f, "questionId"),
                       text_of(f, "question"), options ? *options : nlohmann::json(), text_of(f, "createdAt")};
  }
  if (kind == "tool_start") {
    SubToolStart start;
    start.seq = seq;
    start.tool_name = text_of(f, "toolName");
    start.tool_use_id = text_of(f, "toolUseId");
    // external is set only when it is a JSON boolean; otherwise it keeps the frame's default.
    if (const auto* ext = member(f, "external"); ext && ext->is_boolean()) start.external = ext->get<bool>();
    start.detail = non_empty_text_of(f, "detail");
    start.server_slug = non_empty_text_of(f, "serverSlug");
    // Non-string elements are skipped, and a list without strings leaves integrations unset:
    // ["a",1,"b"] gives {"a","b"} and [1] gives nothing.
    if (const auto* list = member(f, "integrations"); list && list->is_array()) {
      std::vector<std::string> names;
      for (const auto& e : *list)
        if (e.is_string()) names.push_back(e.get<std::string>());
      if (!names.empty()) start.integrations = std::move(names);
    }
    return start;
  }
  if (kind == "tool_finish") {
    SubToolFinish finish;
    finish.seq = seq;
    finish.tool_use_id = text_of(f, "toolUseId");
    finish.status = text_of(f, "status");
    // Only integers count. An unsigned value is taken directly and a signed one only when it is
    // not negative, so 250 gives 250 while -5 and 12.5 leave duration_ms unset.
    if (const auto* d = member(f, "durationMs"); d && d->is_number_integer()) {
      if (d->is_number_unsigned())
        finish.duration_ms = d->get<std::uint64_t>();
      else if (d->get<std::int64_t>() >= 0)
        finish.duration_ms = static_cast<std::uint64_t>(d->get<std::int64_t>());
    }
    finish.error = non_empty_text_of(f, "error");
    return finish;
  }
  // Every other kind, the empty one included, becomes a text delta carrying the delta's own text.
  return SubDelta{seq, std::move(delta.text)};
}

// The author falls back to fallback_agent_id when the entry has none. reasoning keeps an empty
// string, unlike text, and the three copied members are JSON null when missing.
TimelineFrame message_frame_from_entry(const TimelineEntryDto& e, std::string_view fallback_agent_id) {
  const nlohmann::json& p = e.payload;
  const auto copy = [&](const char* key) {
    const auto* m = member(p, key);
    return m ? *m : nlohmann::json();
  };
  return SubMessage{e.id,
                    e.author_id ? *e.author_id : std::string(fallback_agent_id),
                    text_of(p, "text"),
                    e.channel,
                    string_of(p, "reasoning"),
                    copy("toolCalls"),
                    copy("attachments"),
                    copy("relayedFrom"),
                    e.created_at};
}

// Every payload field goes through string_of, so a missing or non-string field is nullopt while an
// empty string is kept.
TimelineFrame approval_frame_from_entry(const TimelineEntryDto& e) {
  const nlohmann::json& p = e.payload;
  return SubApproval{e.id, string_of(p, "runId"), string_of(p, "gateId"), string_of(p, "action"),
                     string_of(p, "summary"), e.created_at};
}

}  // namespace corvanelle::chat
