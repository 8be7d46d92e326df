// libFuzzer target of the SSE reader: the input's first byte chooses the size of the pieces the rest is split into.
// However the stream is split, and whichever way it is read (push + next_sse_event, or sse_feed), the events,
// the bytes left buffered and the overflow are those of the whole stream pushed at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runtime/utf8.hpp"
#include "sse/reader.hpp"

namespace {

using namespace corvanelle::sse;

struct Read {
  std::vector<SseEvent> events;
  bool overflow = false;
};

void drain(SseBuffer& b, Read& out) {
  for (;;) {
    auto r = next_sse_event(b);
    if (auto* ev = std::get_if<SseEvent>(&r)) {
      out.events.push_back(std::move(*ev));
      continue;
    }
    out.overflow = std::holds_alternative<SseOverflow>(r);
    return;
  }
}

void check_utf8(const std::optional<std::string>& field) {
  if (field && !corvanelle::runtime::is_valid_utf8(*field)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Piece sizes of 1 to 128 bytes, or of 129 to 4,193 (larger than the reader copies whole when bytes are
  // buffered).
  const std::size_t step = data[0] < 128 ? 1 + data[0] : 129 + (data[0] - 128) * 64u;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Read whole;
  auto one = sse_buffer_new(16);
  sse_buffer_push(one, stream);
  drain(one, whole);

  Read pushed, fed;
  auto p = sse_buffer_new(16);
  auto f = sse_buffer_new(16);
  for (std::size_t at = 0; at < stream.size() || at == 0; at += step) {
    const auto piece = stream.substr(std::min(at, stream.size()), step);
    sse_buffer_push(p, piece);
    drain(p, pushed);
    auto r = sse_feed(f, piece, [&](const SseEventView& v) {
      fed.events.push_back(to_event(v));
      return true;
    });
    fed.overflow = std::holds_alternative<SseOverflow>(r);
    if (stream.empty()) break;
  }
  if (pushed.events != whole.events || fed.events != whole.events) std::abort();
  if (p.bytes() != one.bytes() || f.bytes() != one.bytes()) std::abort();
  if (pushed.overflow != whole.overflow || fed.overflow != whole.overflow) std::abort();
  for (const auto& e : whole.events) {
    check_utf8(e.id);
    check_utf8(e.event);
    check_utf8(e.data);
  }
  return 0;
}
