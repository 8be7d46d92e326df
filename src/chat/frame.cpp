/*
 * Turns a ChatFrame into its compact {"kind","data"} JSON text and back. The layout comes from the
 * records and the union description in the header, and the kind name comes from the position of
 * the active alternative in the variant.
 */
#include "chat/frame.hpp"

#include "json/write.hpp"

namespace corvanelle::chat {

std::string_view chat_frame_kind(const ChatFrame& frame) { return chat_frame_kinds[frame.value.index()]; }

void write_chat_frame_to(std::string& out, const ChatFrame& frame) { json::write_to(out, frame.value); }

std::string write_chat_frame(const ChatFrame& frame) {
  std::string out;
  out.reserve(128);
  write_chat_frame_to(out, frame);
  return out;
}

std::expected<ChatFrame, std::string> read_chat_frame_value(const nlohmann::json& value) {
  auto read = json::decode<ChatFrame::Variant>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return ChatFrame{std::move(*read)};
}

}  // namespace corvanelle::chat
