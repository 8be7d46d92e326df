// Incremental Server-Sent Events reader: chunks in, complete events out, in order.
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

struct SseOverflow {
  std::size_t buffered = 0;
};
std::string sse_overflow_display(const SseOverflow& overflow);

struct NoEventYet {};

// The bytes of one response body not yet handed out as events. The live bytes are storage[head, end):
// taking an event advances `head` instead of moving what remains.
struct SseBuffer {
  std::vector<char> storage;
  std::size_t head = 0;
  std::size_t scan_from = 0;  // relative to head
  std::size_t high_water = 0;
  // The large storage released by the last shrink, kept only until the next push: a stream of large
  // chunks reuses it instead of faulting in fresh memory for every chunk, and any smaller push frees it.
  std::vector<char> spare;

  std::size_t size() const { return storage.size() - head; }
  std::string_view bytes() const { return {storage.data() + head, size()}; }
};

SseBuffer sse_buffer_new(std::size_t capacity);
void sse_buffer_push(SseBuffer& buffer, std::string_view chunk);
std::variant<SseEvent, NoEventYet, SseOverflow> next_sse_event(SseBuffer& buffer);

// Parses the text of one event (without its terminator) into its fields.
SseEvent parse_sse_event(std::string_view text);

}  // namespace corvanelle::sse
