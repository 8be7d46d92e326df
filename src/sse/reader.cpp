#include "sse/reader.hpp"

#include <cstring>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace corvanelle::sse {
namespace {

// Unicode White_Space, as UTF-8 prefixes of the value to strip.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  const int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> n);
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<std::size_t>(n);
  return c;
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string sse_overflow_display(const SseOverflow& overflow) {
  return fmt::format("sse buffer overflow: {} bytes with no complete event", overflow.buffered);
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

SseEvent parse_sse_event(std::string_view raw) {
  const std::string text = runtime::utf8_lossy(raw);
  SseEvent ev;
  std::vector<std::string_view> data_lines;
  std::string_view rest = text;
  while (true) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != ':' && line.size() >= 3) {
      if (line.starts_with("id:")) {
        ev.id = trim_white_space(line.substr(3));
      } else if (line.size() >= 6 && line.starts_with("event:")) {
        ev.event = trim_white_space(line.substr(6));
      } else if (line.size() >= 5 && line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        data_lines.push_back(value);
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (!data_lines.empty()) {
    std::string data;
    std::size_t total = data_lines.size() - 1;
    for (auto l : data_lines) total += l.size();
    data.reserve(total);
    for (std::size_t i = 0; i < data_lines.size(); ++i) {
      if (i > 0) data.push_back('\n');
      data.append(data_lines[i]);
    }
    ev.data = std::move(data);
  }
  return ev;
}

std::variant<SseEvent, NoEventYet, SseOverflow> next_sse_event(SseBuffer& b) {
  const char* base = b.storage.data() + b.head;
  const std::size_t n = b.size();
  std::size_t i = b.scan_from;
  std::size_t end_at = 0, terminator = 0;
  bool found = false;
  while (i < n) {
    const void* p = std::memchr(base + i, '\n', n - i);
    if (p == nullptr) {
      i = n;
      break;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    if (i + 1 >= n) break;  // the byte after this LF has not arrived: look at it again next time
    if (base[i + 1] == '\n') {
      terminator = 2;
      found = true;
      break;
    }
    if (base[i + 1] == '\r') {
      if (i + 2 >= n) break;
      if (base[i + 2] == '\n') {
        terminator = 3;
        found = true;
        break;
      }
    }
    ++i;
  }
  if (!found) {
    b.scan_from = std::min(i, n);
    if (n > overflow_limit) return SseOverflow{n};
    return NoEventYet{};
  }
  end_at = (i > 0 && base[i - 1] == '\r') ? i - 1 : i;
  SseEvent ev = parse_sse_event(std::string_view(base, end_at));

  b.head += i + terminator;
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
  return ev;
}

}  // namespace corvanelle::sse
