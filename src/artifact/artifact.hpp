// The "corvanelle-artifact" scheme: the artifact shell, registered MCP app pages, and the guard script that
// takes the native IPC transport away from every frame that is not the application's own document.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanelle::artifact {

inline constexpr std::string_view artifact_scheme = "corvanelle-artifact";
inline constexpr std::string_view artifact_origin = "corvanelle-artifact://localhost";
inline constexpr std::string_view guard_plugin_name = "corvanelle-artifact-guard";
inline constexpr std::string_view origins_placeholder = "__CORVANELLE_APP_ORIGINS__";

struct McpAppPage {
  std::string html;
  std::string csp;
};

// Pages that the front end registers at run time, by app id (32 lower-case hex digits). Never persisted.
struct McpAppRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, McpAppPage> pages;
};

// Exactly "/app/" followed by an app id; anything else is none.
std::optional<std::string> parse_app_id_path(std::string_view path);

// The body of `mcp_app_register`: "id must be 32 lowercase hex characters", or "csp is required" for a policy
// that is empty once Unicode white space is trimmed from both ends.
[[nodiscard]] std::expected<void, std::string> register_mcp_app(McpAppRegistry& registry, std::string id, std::string html,
                                                  std::string csp);
// The body of `mcp_app_release`: removes the id if present.
void release_mcp_app(McpAppRegistry& registry, std::string_view id);

struct ArtifactRequest {
  std::string method;
  std::string uri;  // the whole request URI
};

struct ArtifactResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; Content-Type among them
  std::string body;
};

// The application's own origins: the app origin of the framework.
std::vector<std::string> app_origins();

// The policy of the shell and of every error answer.
std::string artifact_shell_policy(const std::vector<std::string>& origins);

ArtifactResponse artifact_error_response(std::string_view policy, int status);

// Handles one request of the scheme; never fails. `registry` may be null (then every app page is 404).
ArtifactResponse serve_artifact(const ArtifactRequest& request, McpAppRegistry* registry);

// The origins as a compact JSON array of JSON strings.
std::string app_origins_json(const std::vector<std::string>& origins);
// The guard script template, with the placeholder.
std::string_view ipc_guard_template();
// The template with every placeholder replaced by the origins' JSON array.
std::string ipc_guard_script(const std::vector<std::string>& origins);

// The shell page and script, embedded from the folder that CORVANELLE_ARTIFACT_SHELL_DIR names when the
// executable is built (the stand-in in src/artifact/shell by default).
const std::string& shell_document();
const std::string& shell_script();

}  // namespace corvanelle::artifact
