// Uploading a file to a chat conversation.
#include <fmt/format.h>

#include "files/files.hpp"
#include "files/service.hpp"
#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/decode.hpp"

namespace corvanelle::files {
namespace {

// The metadata that travels with a raw upload, read from the JSON that read_raw_upload receives
// beside the bytes.
struct UploadMeta {
  std::string conversation_id;
  std::string filename;
  std::string content_type;
};

}  // namespace
}  // namespace corvanelle::files

// Maps the JSON keys conversationId, filename and contentType onto UploadMeta's fields for the
// reader.
template <>
struct corvanelle::json::Record<corvanelle::files::UploadMeta> {
  using T = corvanelle::files::UploadMeta;
  static constexpr std::string_view name = "UploadMeta";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(json::field("conversationId", &T::conversation_id), json::field("filename", &T::filename),
                      json::field("contentType", &T::content_type));
};

namespace corvanelle::files {

// The upload is decoded before sign-in, so a malformed body or header fails without any network
// call. The bytes are sent with a PUT to the streaming endpoint, and the reply must decode as an
// AttachmentUploadResult.
Task<AttachmentUploadResult> chat_upload_attachment(const GatewayState& state, std::optional<std::string> raw,
                                                    std::optional<std::string> header) {
  auto upload = gateway::read_raw_upload<UploadMeta>(std::move(raw), header);
  if (!upload) co_return std::unexpected(upload.error());
  auto& body = upload->body;
  auto& meta = upload->meta;
  auto target = co_await detail::signed_in_api(state);
  if (!target) co_return std::unexpected(target.error());

  net::Request request;
  request.method = "PUT";
  // The conversation id and the file name travel as query parameters, each percent-encoded so that
  // characters such as & or = in a file name cannot split or add parameters.
  request.url = gateway::join_url(
      target->base, fmt::format("/v2/chat/attachments/stream?conversationId={}&filename={}",
                                http_syntax::percent_encode_component(meta.conversation_id),
                                http_syntax::percent_encode_component(meta.filename)));
  request.headers.push_back(gateway::bearer_header(*target->token));
  // The bytes move into the request and are sent straight from that buffer.
  request.body = net::BytesBody{std::move(body), meta.content_type};
  auto answer = co_await gateway::send_for_answer(target->client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  // A reply that is not the expected shape surfaces as a decoding error rather than a partial
  // result.
  auto result = json::decode_text<AttachmentUploadResult>(*answer);
  if (!result) co_return std::unexpected(gateway::decoding_error(result.error().to_string()));
  co_return std::move(*result);
}

}  // namespace corvanelle::files
