/*
 * Small helpers over stored records: a status's name from the JSON enum table, the bearer token of
 * an auth state, lookup by id, and the list's JSON text through the generic writer and decoder.
 */
#include "local_mcp/records.hpp"

#include "json/write.hpp"

namespace corvanelle::local_mcp {

std::string_view status_name(ServerStatus status) {
  for (const auto& [name, value] : json::Enum<ServerStatus>::values)
    if (value == status) return name;
  // Reached only for a value missing from the table.
  return "error";
}

std::optional<std::string> current_access_token(const AuthState& auth) {
  if (const auto* s = std::get_if<StaticToken>(&auth)) return s->token;
  if (const auto* o = std::get_if<OAuthState>(&auth)) {
    if (o->credentials && o->credentials->token_response) return o->credentials->token_response->access_token;
  }
  return std::nullopt;
}

const ServerRecord* find_record(const std::vector<ServerRecord>& records, std::string_view id) {
  for (const auto& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

ServerRecord* find_record(std::vector<ServerRecord>& records, std::string_view id) {
  // The const search is reused; the cast only removes the const added by std::as_const.
  return const_cast<ServerRecord*>(find_record(std::as_const(records), id));
}

std::string write_records(const std::vector<ServerRecord>& records) { return json::write(records); }

std::expected<std::vector<ServerRecord>, json::ReadError> read_records(std::string_view text) {
  return json::decode_text<std::vector<ServerRecord>>(text);
}

}  // namespace corvanelle::local_mcp
