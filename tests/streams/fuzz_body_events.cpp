// libFuzzer target of the streams' body-event readers: the rest of the input, split as its first byte says,
// is read as a response body with sse_feed and every event goes to each stream's handler (chat turn, live
// timeline, replay, thread stream, inbox). Every frame sent is one JSON text, and the frames are the same
// however the body is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/commands.hpp"
#include "chat/stream.hpp"
#include "inbox/inbox.hpp"
#include "json/reader.hpp"
#include "threads/event_stream.hpp"

namespace {

using namespace corvanelle;

// Every frame of every stream, in order, each prefixed with the stream's letter.
std::vector<std::string> frames_of(std::string_view body, std::size_t step) {
  std::vector<std::string> frames;
  char stream = '?';
  fw::Channel channel([&](const std::string& text) {
    if (!json::parse(text)) std::abort();
    frames.push_back(stream + text);
  });
  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  for (std::size_t at = 0; at < body.size(); at += step) {
    (void)sse::sse_feed(buffer, body.substr(at, step), [&](const sse::SseEventView& ev) {
      std::string failure;
      stream = 'c';
      if (chat::handle_chat_event(ev.data, channel, failure) == chat::EventOutcome::decode_failed)
        frames.push_back("c!" + failure);
      stream = 't';
      (void)chat::handle_timeline_event(ev, "a", "t", channel);
      stream = 'r';
      (void)chat::handle_replay_event(ev, channel);
      stream = 'e';
      (void)threads::handle_stream_event(threads::thread_stream_kind, ev, channel);
      stream = 'i';
      (void)inbox::handle_inbox_event(ev, channel);
      return true;
    });
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (frames_of(body, step) != frames_of(body, body.size() + 1)) std::abort();
  return 0;
}
