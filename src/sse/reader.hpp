// Incremental Server-Sent Events reader: chunks in, complete events out, in order.
//
// Two ways to read one body, with the same events and the same overflow:
// - `sse_buffer_push` each chunk, then `next_sse_event` until it has no event: each event owns its text;
// - `sse_feed` each chunk with a handler: each event is handed over as views of the bytes where they lie (in
//   the chunk itself when nothing was buffered before it), and only the bytes of an unfinished event are kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanelle::sse {

inline constexpr std::size_t stream_buffer_capacity = 8192;
inline constexpr std::size_t legacy_buffer_capacity = 4096;
inline constexpr std::size_t overflow_limit = 16'777'216;
inline constexpr std::size_t shrink_high_water = 1'048'576;
inline constexpr std::size_t shrink_remaining = 65'536;

struct SseEvent {
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::optional<std::string> data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// One event whose fields view the bytes it was read from, or the buffer's own scratch text where the event
// needed its data lines joined or invalid UTF-8 replaced. Valid until the next call on the same buffer.
struct SseEventView {
  std::optional<std::string_view> id;
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
};

// The owning copy of an event.
SseEvent to_event(const SseEventView& view);

struct SseOverflow {
  std::size_t buffered = 0;
};
std::string sse_overflow_display(const SseOverflow& overflow);

struct NoEventYet {};
// sse_feed stopped because the handler asked it to; what followed the last event handed over is kept.
struct SseStopped {};

// The bytes of one response body not yet handed out as events. The live bytes are storage[head, end):
// taking an event advances `head` instead of moving what remains.
// Invariant: no event end starts before head + scan_from, and scan_from <= size().
struct SseBuffer {
  std::vector<char> storage;
  std::size_t head = 0;
  std::size_t scan_from = 0;  // relative to head
  std::size_t high_water = 0;
  // The large storage released by the last shrink, kept only until the next push: a stream of large
  // chunks reuses it instead of faulting in fresh memory for every chunk, and any smaller push frees it.
  std::vector<char> spare;
  // Field values of the last event handed over as views, where they could not view the bytes they came from
  // (invalid UTF-8 replaced, data lines joined).
  std::string id_text;
  std::string event_text;
  std::string data_text;

  std::size_t size() const { return storage.size() - head; }
  std::string_view bytes() const { return {storage.data() + head, size()}; }
};

SseBuffer sse_buffer_new(std::size_t capacity);
void sse_buffer_push(SseBuffer& buffer, std::string_view chunk);
std::variant<SseEvent, NoEventYet, SseOverflow> next_sse_event(SseBuffer& buffer);

// Parses the text of one event (without its terminator) into its fields.
SseEvent parse_sse_event(std::string_view text);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

namespace detail {

inline constexpr std::size_t small_chunk = 1024;

struct EventEnd {
  std::size_t text_length;  // the event's text: up to the LF that starts the terminator, less a CR before it
  std::size_t consumed;     // the text and its terminator
};
// Searches bytes[scan_from, size) for an event end; without one, sets scan_from where the next search resumes.
std::optional<EventEnd> find_event_end(std::string_view bytes, std::size_t& scan_from);
// Parses an event's text into views of it (or of the buffer's scratch text).
SseEventView parse_event_view(std::string_view text, SseBuffer& scratch);
// Both at once, for bytes that start with an event: its end and its fields in one pass over its lines.
// Without an end, sets scan_from as find_event_end does (from 0) and the view is meaningless.
std::optional<EventEnd> read_event(std::string_view bytes, std::size_t& scan_from, SseBuffer& scratch,
                                   SseEventView& event);
// Takes `count` bytes off the front of the buffer, shrinking its storage after a large event.
void take_front(SseBuffer& buffer, std::size_t count);
// Keeps `rest` in an empty buffer, its next search starting at `scan_from`.
void keep_rest(SseBuffer& buffer, std::string_view rest, std::size_t scan_from);

}  // namespace detail

// Reads one chunk: every complete event goes to `on_event(const SseEventView&)` in order (a false answer
// stops after that event and keeps the rest). The events, the bytes kept and the overflow are those of
// pushing the chunk and calling next_sse_event until it has no event; the difference is that events ending
// inside the chunk are read where they lie, without copying them into the buffer first.
template <class OnEvent>
std::variant<NoEventYet, SseStopped, SseOverflow> sse_feed(SseBuffer& buffer, std::string_view chunk,
                                                           OnEvent&& on_event) {
  for (;;) {
    // Events already complete in the buffer: kept after a stop, or completed by the bytes just added.
    while (buffer.size() > 0) {
      const auto end = detail::find_event_end(buffer.bytes(), buffer.scan_from);
      if (!end) break;
      const bool go_on = on_event(detail::parse_event_view(buffer.bytes().substr(0, end->text_length), buffer));
      detail::take_front(buffer, end->consumed);
      if (!go_on) {
        sse_buffer_push(buffer, chunk);
        return SseStopped{};
      }
    }
    if (chunk.empty()) break;
    if (buffer.size() == 0) {
      // Nothing buffered: the chunk's events are read where they lie, and only its unfinished end is kept.
      std::size_t scan_from = 0;
      SseEventView event;
      while (auto end = detail::read_event(chunk, scan_from, buffer, event)) {
        const bool go_on = on_event(event);
        chunk.remove_prefix(end->consumed);
        scan_from = 0;
        if (!go_on) {
          detail::keep_rest(buffer, chunk, 0);
          return SseStopped{};
        }
      }
      detail::keep_rest(buffer, chunk, scan_from);
      break;
    }
    // Bytes are buffered: add a large chunk only through its own first event end, so that the event spanning
    // the two is completed in the buffer and what follows can be read in place (a small one is added whole:
    // searching it twice would cost more than copying it).
    std::size_t take = chunk.size();
    if (chunk.size() > detail::small_chunk) {
      std::size_t probe = 0;
      if (const auto first_end = detail::find_event_end(chunk, probe)) take = first_end->consumed;
    }
    sse_buffer_push(buffer, chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (buffer.size() > overflow_limit) return SseOverflow{buffer.size()};
  return NoEventYet{};
}

}  // namespace corvanelle::sse
