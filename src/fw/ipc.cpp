/*
 * Checks each IPC request from the page, turns command results and refusals into HTTP answers, and
 * makes the per-launch key that requests are checked against. check_ipc_request either refuses
 * with an IpcRefused, which ipc_refusal_response renders, or yields an IpcCall or a JSON argument
 * error. Once a call has run, ipc_response turns its CommandResult into the answer. Both answer
 * builders add the same CORS headers.
 */
#include "fw/ipc.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "http_syntax/http_syntax.hpp"

namespace corvanelle::fw {

std::string new_ipc_key() {
  std::array<unsigned char, 16> bytes{};
  // getentropy either fills all 16 bytes in one call or fails, and any failure aborts, so no
  // launch runs without a random key.
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    // Without randomness no page could be told from another; start-up cannot go on.
    std::fputs("corvanelle: no system randomness for the IPC key\n", stderr);
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first, so 0xa3 becomes "a3" and the key is always 32
  // characters long.
  for (auto b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::optional<std::string> percent_decode(std::string_view text) { return http_syntax::percent_decode_strict(text); }

namespace {

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths return at once. For equal lengths every byte is folded into diff, so the
  // loop's time does not depend on where the first difference lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view header(const IpcRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string_view{} : std::string_view{it->second};
}

bool is_json_type(std::string_view content_type) {
  // Parameters after ';' and trailing spaces are cut, so "application/json; charset=utf-8" counts
  // as JSON. The comparison is case-sensitive, so "Application/JSON" is taken as raw bytes.
  auto semi = content_type.find(';');
  auto base = content_type.substr(0, semi);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return base == "application/json";
}

}  // namespace

IpcCheck check_ipc_request(const IpcRequest& request, std::string_view key) {
  using Err = std::variant<IpcRefused, nlohmann::json>;
  // Refusals use the IpcRefused alternative of the error variant. Bad arguments use the JSON
  // alternative instead.
  auto refuse = [](int status, std::string reason) { return std::unexpected(Err{IpcRefused{status, std::move(reason)}}); };
  if (request.method != "POST") return refuse(405, "method not allowed");
  if (request.window.empty()) return refuse(403, "unknown web view");
  if (header(request, "origin") != app_origin) return refuse(403, "foreign origin");
  // An empty expected key matches no request, so every request is refused here.
  if (key.empty() || !same_secret(header(request, std::string(key_header)), key))
    return refuse(403, "missing or wrong key");
  // The path needs at least one character after the leading slash, as in "/x"; "/" alone is
  // refused.
  if (request.path.size() < 2 || request.path[0] != '/') return refuse(400, "no command");
  auto command = percent_decode(std::string_view(request.path).substr(1));
  // The check runs on the decoded name, so "/a%2Fb" decodes to "a/b" and is refused. A malformed
  // escape or a name that decodes to nothing is refused too.
  if (!command || command->empty() || command->find('/') != std::string::npos) return refuse(400, "bad command name");

  IpcCall call{*command, request.window, nlohmann::json::object()};
  if (is_json_type(header(request, "content-type"))) {
    // An empty JSON body keeps the empty object, so a command without arguments still receives {}.
    if (!request.body.empty()) {
      auto parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object())
        return std::unexpected(Err{nlohmann::json(fmt::format("invalid IPC arguments for command {}", *command))});
      call.payload = std::move(parsed);
    }
  } else {
    // Every other content type, a missing one included, yields raw bytes plus all request headers
    // except the key.
    RawBody raw{request.body, {}};
    for (const auto& [name, value] : request.headers) {
      if (name == key_header) continue;  // the key stays with the framework
      raw.headers.emplace(name, value);
    }
    call.payload = std::move(raw);
  }
  return call;
}

bool header_value_ok(std::string_view value) { return http_syntax::is_header_value(value); }

namespace {
// The app origin may read every answer, refusals included.
void add_cors(HttpResponse& r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
  r.headers.emplace_back("Access-Control-Expose-Headers", std::string(body_kind_header));
  r.headers.emplace_back("Cache-Control", "no-store");
}
}  // namespace

HttpResponse ipc_response(const CommandResult& result) {
  HttpResponse r;
  add_cors(r);
  if (!result) {
    r.status = 400;
    r.content_type = "application/json";
    r.headers.emplace_back(std::string(body_kind_header), "json");
    r.body = result.error().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
  }
  if (auto* raw = std::get_if<RawBytes>(&*result)) {
    // An empty content type, or one that is not a valid header value, falls back to octet-stream,
    // so a CR or LF in it never reaches the header block.
    r.content_type = header_value_ok(raw->content_type) && !raw->content_type.empty() ? raw->content_type
                                                                                       : "application/octet-stream";
    r.headers.emplace_back(std::string(body_kind_header), "raw");
    r.body = raw->bytes;
    return r;
  }
  r.content_type = "application/json";
  r.headers.emplace_back(std::string(body_kind_header), "json");
  // JsonText goes out byte for byte to keep its member order. A plain JSON value is dumped
  // compactly, with invalid UTF-8 replaced.
  if (auto* text = std::get_if<JsonText>(&*result)) {
    r.body = text->text;
    return r;
  }
  r.body = std::get<nlohmann::json>(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse ipc_refusal_response(const IpcRefused& refused) {
  HttpResponse r;
  add_cors(r);
  r.status = refused.status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = refused.reason;
  return r;
}

std::optional<std::int64_t> channel_id(const nlohmann::json& value) {
  // Only a one-member object qualifies: {"__corvanelleChannel": 7} gives 7, while an extra member
  // or a non-integer id gives nullopt.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(channel_marker);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace corvanelle::fw
