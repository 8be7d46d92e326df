/*
 * Validates app ids and keeps registered MCP app pages in the mutex-guarded registry that
 * serve_artifact reads.
 */
#include "artifact/artifact.hpp"

#include "runtime/utf8.hpp"

namespace corvanelle::artifact {

std::optional<std::string> parse_app_id_path(std::string_view path) {
  constexpr std::string_view prefix = "/app/";
  // Length is checked first: a 37-byte path starting with /app/ leaves exactly 32 characters, each
  // of which must be 0-9 or a-f, so upper-case hex is refused.
  if (path.size() != prefix.size() + 32 || !path.starts_with(prefix)) return std::nullopt;
  auto id = path.substr(prefix.size());
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(id);
}

std::expected<void, std::string> register_mcp_app(McpAppRegistry& registry, std::string id, std::string html,
                                                  std::string csp) {
  // Reuses the path parser, so an id that could never be served is refused.
  if (!parse_app_id_path("/app/" + id)) return std::unexpected("id must be 32 lowercase hex characters");
  if (runtime::trim_unicode_white_space(csp).empty()) return std::unexpected("csp is required");
  std::lock_guard lock(registry.mutex);
  // Registering an existing id replaces its page.
  registry.pages.insert_or_assign(std::move(id), McpAppPage{std::move(html), std::move(csp)});
  return {};
}

void release_mcp_app(McpAppRegistry& registry, std::string_view id) {
  std::lock_guard lock(registry.mutex);
  registry.pages.erase(std::string(id));
}

}  // namespace corvanelle::artifact
