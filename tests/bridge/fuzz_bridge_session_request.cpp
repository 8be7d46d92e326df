// libFuzzer target of the legacy session's request reader: any POST body is read as one message or a batch,
// or answered 400 with a JSON-RPC error; every request in it is recognised, its params checked against its
// method, and every answer the bridge builds from it is written as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/sessions.hpp"

namespace {

void check_reply(const corvanelle::bridge::BridgeReply& reply) {
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || (!body.is_object() && !body.is_array())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::bridge;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto post = read_bridge_post(text);
  if (!post) {
    if (post.error().status != 400) std::abort();
    check_reply(post.error());
    const auto code = nlohmann::json::parse(post.error().body)["error"]["code"];
    if (code != -32600 && code != -32700) std::abort();
    return 0;
  }
  if (!post->batch && post->messages.size() != 1) std::abort();
  bool initialize = false;
  std::vector<nlohmann::json> answers;
  for (const auto& message : post->messages) {
    auto request = read_method_and_id(message);
    if (!request) continue;
    const auto& [method, id] = *request;
    if (id.is_null()) std::abort();
    initialize = initialize || method == "initialize";
    auto params = check_params(method, message);
    if (params ? !params->is_object() : params.error().empty()) std::abort();
    answers.push_back(params ? jsonrpc_result(id, bridged_initialize_result(*params))
                             : jsonrpc_error(id, -32602, "invalid params for " + method + ": " + params.error()));
  }
  if (initialize != batch_has_initialize(post->messages)) std::abort();
  if (!answers.empty()) check_reply(bridge_http_reply(200, std::string("0123456789abcdef0123456789abcdef"), nlohmann::json(answers)));
  return 0;
}
