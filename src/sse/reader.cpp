#include "sse/reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace corvanelle::sse {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An ASCII byte that is certainly not white space: most values start and end with one.
bool plain_ascii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = runtime::decode_utf8_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = runtime::floor_char_boundary(text, end - 1);
    if (start < begin) break;
    const auto d = runtime::decode_utf8_at(text, start);
    if (!d.valid || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string sse_overflow_display(const SseOverflow& overflow) {
  return fmt::format("sse buffer overflow: {} bytes with no complete event", overflow.buffered);
}

SseEvent to_event(const SseEventView& view) {
  SseEvent ev;
  if (view.id) ev.id.emplace(*view.id);
  if (view.event) ev.event.emplace(*view.event);
  if (view.data) ev.data.emplace(*view.data);
  return ev;
}

SseBuffer sse_buffer_new(std::size_t capacity) {
  SseBuffer b;
  b.storage.reserve(capacity);
  return b;
}

void sse_buffer_push(SseBuffer& b, std::string_view chunk) {
  if (b.spare.capacity() > 0) {
    const std::size_t needed = b.size() + chunk.size();
    if (chunk.size() > shrink_remaining && needed <= b.spare.capacity() && needed > b.storage.capacity()) {
      b.spare.assign(b.storage.begin() + static_cast<std::ptrdiff_t>(b.head), b.storage.end());
      b.storage.swap(b.spare);
      b.head = 0;
    }
    std::vector<char>().swap(b.spare);
  }
  // Reclaim the consumed front before growing, so storage stays within twice the live bytes.
  if (b.head > 0 && b.storage.size() + chunk.size() > b.storage.capacity() && b.head >= b.size()) {
    b.storage.erase(b.storage.begin(), b.storage.begin() + static_cast<std::ptrdiff_t>(b.head));
    b.head = 0;
  }
  b.storage.insert(b.storage.end(), chunk.begin(), chunk.end());
  b.high_water = std::max(b.high_water, b.size());
}

namespace detail {

std::optional<EventEnd> find_event_end(std::string_view bytes, std::size_t& scan_from) {
  const char* base = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = scan_from;
  while (i < n) {
    const void* p = std::memchr(base + i, '\n', n - i);
    if (p == nullptr) {
      i = n;
      break;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    if (i + 1 >= n) break;  // the byte after this LF has not arrived: look at it again next time
    std::size_t terminator = 0;
    if (base[i + 1] == '\n') {
      terminator = 2;
    } else if (base[i + 1] == '\r') {
      if (i + 2 >= n) break;
      if (base[i + 2] == '\n') terminator = 3;
    }
    if (terminator != 0) {
      const std::size_t text_length = (i > 0 && base[i - 1] == '\r') ? i - 1 : i;
      return EventEnd{text_length, i + terminator};
    }
    ++i;
  }
  scan_from = std::min(i, n);
  return std::nullopt;
}

namespace {

// A field value as UTF-8: the bytes themselves when valid, else `scratch` holding them with each invalid
// sequence replaced. Field names, colons, spaces and line ends are ASCII and never part of an invalid
// sequence, so replacing within each value gives what replacing in the whole event text would.
std::string_view valid_text(std::string_view value, std::string& scratch) {
  if (runtime::is_valid_utf8(value)) return value;
  scratch = runtime::utf8_lossy(value);
  return scratch;
}

// The fields of an event being read, one line at a time.
struct EventFields {
  SseEventView& ev;
  SseBuffer& scratch;
  bool data_in_scratch = false;

  // One line, without its line end.
  void line(std::string_view line) {
    if (line.size() < 3 || line[0] == ':') return;
    if (line.starts_with("id:")) {
      ev.id = trim_white_space(valid_text(line.substr(3), scratch.id_text));
    } else if (line.size() >= 6 && line.starts_with("event:")) {
      ev.event = trim_white_space(valid_text(line.substr(6), scratch.event_text));
    } else if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      if (!ev.data) {
        if (runtime::is_valid_utf8(value)) {
          ev.data = value;
          return;
        }
        scratch.data_text = runtime::utf8_lossy(value);
      } else {
        if (!data_in_scratch) scratch.data_text.assign(*ev.data);
        scratch.data_text.push_back('\n');
        if (runtime::is_valid_utf8(value))
          scratch.data_text.append(value);
        else
          scratch.data_text.append(runtime::utf8_lossy(value));
      }
      data_in_scratch = true;
      ev.data = std::string_view(scratch.data_text);
    }
  }
};

// The line [begin, lf), less a CR just before the LF.
std::string_view line_before(const char* begin, const char* lf) {
  std::string_view line(begin, static_cast<std::size_t>(lf - begin));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

SseEventView parse_event_view(std::string_view text, SseBuffer& scratch) {
  SseEventView ev;
  EventFields fields{ev, scratch};
  const char* p = text.data();
  const char* const end = p + text.size();
  while (const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
    fields.line(line_before(p, lf));
    p = lf + 1;
  }
  // The last line ends with the text (a CR there is an ordinary character).
  fields.line(std::string_view(p, static_cast<std::size_t>(end - p)));
  return ev;
}

std::optional<EventEnd> read_event(std::string_view bytes, std::size_t& scan_from, SseBuffer& scratch,
                                   SseEventView& event) {
  event = SseEventView{};
  EventFields fields{event, scratch};
  const char* const base = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t line_start = 0;
  while (line_start < n) {
    const void* p = std::memchr(base + line_start, '\n', n - line_start);
    if (p == nullptr) break;
    const auto i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    if (i + 1 >= n) {  // the byte after this LF has not arrived
      scan_from = i;
      return std::nullopt;
    }
    // Every LF ends a line of the event, whether or not an empty line follows it.
    fields.line(line_before(base + line_start, base + i));
    std::size_t terminator = 0;
    if (base[i + 1] == '\n') {
      terminator = 2;
    } else if (base[i + 1] == '\r') {
      if (i + 2 >= n) {
        scan_from = i;
        return std::nullopt;
      }
      if (base[i + 2] == '\n') terminator = 3;
    }
    if (terminator != 0) return EventEnd{(i > 0 && base[i - 1] == '\r') ? i - 1 : i, i + terminator};
    line_start = i + 1;
  }
  scan_from = n;
  return std::nullopt;
}

void take_front(SseBuffer& b, std::size_t count) {
  b.head += count;
  b.scan_from = 0;
  const std::size_t remaining = b.size();
  if (remaining == 0) {
    b.storage.clear();
    b.head = 0;
  }
  if (b.high_water > shrink_high_water && remaining <= shrink_remaining) {
    std::vector<char> fresh(b.storage.begin() + static_cast<std::ptrdiff_t>(b.head), b.storage.end());
    b.spare = std::move(b.storage);
    b.spare.clear();
    b.storage = std::move(fresh);
    b.head = 0;
    b.high_water = remaining;
  }
}

void keep_rest(SseBuffer& b, std::string_view rest, std::size_t scan_from) {
  sse_buffer_push(b, rest);
  b.scan_from = scan_from;
}

}  // namespace detail

SseEvent parse_sse_event(std::string_view text) {
  SseBuffer scratch;
  return to_event(detail::parse_event_view(text, scratch));
}

std::variant<SseEvent, NoEventYet, SseOverflow> next_sse_event(SseBuffer& b) {
  const auto end = detail::find_event_end(b.bytes(), b.scan_from);
  if (!end) {
    if (b.size() > overflow_limit) return SseOverflow{b.size()};
    return NoEventYet{};
  }
  SseEvent ev = to_event(detail::parse_event_view(b.bytes().substr(0, end->text_length), b));
  detail::take_front(b, end->consumed);
  return ev;
}

}  // namespace corvanelle::sse
