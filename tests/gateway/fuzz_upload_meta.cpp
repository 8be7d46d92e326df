// libFuzzer target of the upload-metadata header: any header value either fails with a message or decodes to
// UTF-8 text; a value without "%" decodes to itself; the text then reads as a metadata record or fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "gateway/commands.hpp"
#include "http_syntax/http_syntax.hpp"
#include "runtime/utf8.hpp"

namespace {

struct Meta {
  std::string conversation_id;
  std::string filename;
  std::string content_type;
};

}  // namespace

template <>
struct corvanelle::json::Record<Meta> {
  static constexpr std::string_view name = "UploadMeta";
  static constexpr auto fields =
      std::make_tuple(json::field("conversationId", &Meta::conversation_id), json::field("filename", &Meta::filename),
                      json::field("contentType", &Meta::content_type));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle;
  const std::string header(reinterpret_cast<const char*>(data), size);
  auto upload = gateway::read_raw_upload<Meta>(std::string("bytes"), header);
  auto text = gateway::read_upload_header(header);
  if (!text) {
    if (std::holds_alternative<gateway::Serialization>(text.error())) std::abort();
    return 0;
  }
  if (!runtime::is_valid_utf8(*text)) std::abort();
  if (header.find('%') == std::string::npos && *text != header) std::abort();
  // Encoding the text again and reading that gives the same text.
  auto again = gateway::read_upload_header(http_syntax::percent_encode_component(*text));
  if (!again || *again != *text) std::abort();
  if (upload.has_value() != json::decode_text<Meta>(*text).has_value()) std::abort();
  return 0;
}
