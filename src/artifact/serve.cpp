/*
 * Answers requests of the artifact scheme and builds the guard script. serve_artifact accepts only
 * GET and HEAD and reduces the URI to its path. It then serves a registered MCP app page under its
 * own policy, the shell document, or the shell script, each with the shared headers from ok; any
 * other path gets a bodiless error. The shell files are read from the embedded asset table once.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "artifact/artifact.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "fw/ipc.hpp"

namespace corvanelle::config {
// The artifact shell folder embedded when the executable is built (CORVANELLE_ARTIFACT_SHELL_DIR).
const AssetTable& artifact_shell_assets();
}  // namespace corvanelle::config

namespace corvanelle::artifact {

namespace {

constexpr std::string_view version = config::version;

// One file of the embedded shell, decompressed once.
const std::string& shell_file(std::string_view path) {
  // Function-local statics: each asset lookup runs once, on first use, and a missing file becomes
  // an empty string. Any path other than /index.html returns the script.
  static const std::string document = config::asset_get(config::artifact_shell_assets(), "/index.html").value_or("");
  static const std::string script = config::asset_get(config::artifact_shell_assets(), "/shell.js").value_or("");
  return path == "/index.html" ? document : script;
}

// The URI's path as sent: after "scheme://authority", up to "?" or "#"; empty counts as "/".
std::string_view uri_path(std::string_view uri) {
  auto scheme_end = uri.find(':');
  auto rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? std::string_view{"/"} : rest;
}

ArtifactResponse ok(std::string_view type, std::string policy, std::string_view cache, std::string body) {
  ArtifactResponse r;
  r.headers = {{"Content-Type", std::string(type)},
               {"Content-Security-Policy", std::move(policy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", std::string(cache)}};
  r.body = std::move(body);
  return r;
}

std::string rewritten_shell() {
  std::string page = shell_document();
  constexpr std::string_view from = "src=\"./shell.js\"";
  // Appends the configured version to the script's URL, so the year-long cached script is
  // requested anew when the version changes; only the first matching src is rewritten, and a page
  // without it is served unchanged.
  auto to = fmt::format("src=\"./shell.js?v={}\"", version);
  if (auto at = page.find(from); at != std::string::npos) page.replace(at, from.size(), to);
  return page;
}

}  // namespace

std::vector<std::string> app_origins() { return {std::string(fw::app_origin)}; }

const std::string& shell_document() { return shell_file("/index.html"); }
const std::string& shell_script() { return shell_file("/shell.js"); }

std::string artifact_shell_policy(const std::vector<std::string>& origins) {
  // Scripts only from the artifact origin, no network connections, and framing allowed only to the
  // app's origins.
  return fmt::format(
      "default-src 'none'; script-src {} 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; font-src "
      "data:; connect-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors {}",
      artifact_origin, fmt::join(origins, " "));
}

ArtifactResponse artifact_error_response(std::string_view policy, int status) {
  ArtifactResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Security-Policy", std::string(policy)},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

ArtifactResponse serve_artifact(const ArtifactRequest& request, McpAppRegistry* registry) {
  auto policy = artifact_shell_policy(app_origins());
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) return artifact_error_response(policy, 405);
  auto path = uri_path(request.uri);

  ArtifactResponse r;
  if (auto id = parse_app_id_path(path)) {
    if (!registry) return artifact_error_response(policy, 404);
    McpAppPage page;
    {
      std::lock_guard lock(registry->mutex);
      auto it = registry->pages.find(*id);
      if (it == registry->pages.end()) return artifact_error_response(policy, 404);
      // The page is copied out under the lock, so the response is built without holding it and a
      // concurrent release cannot change it mid-answer.
      page = it->second;
    }
    // HEAD gets the same headers with an empty body; app pages carry the policy they were
    // registered with instead of the shell's.
    r = ok("text/html; charset=utf-8", std::move(page.csp), "no-store", head ? std::string{} : std::move(page.html));
  } else if (path == "/" || path == "/index.html") {
    r = ok("text/html; charset=utf-8", policy, "no-store", head ? std::string{} : rewritten_shell());
  } else if (path == "/shell.js") {
    // Only the script is marked cacheable; both documents are sent no-store.
    r = ok("text/javascript; charset=utf-8", policy, "public, max-age=31536000, immutable",
           head ? std::string{} : shell_script());
  } else {
    return artifact_error_response(policy, 404);
  }
  // A value that cannot stand in a header is never served without it: the whole answer becomes a bare 500.
  for (const auto& [name, value] : r.headers)
    if (!fw::header_value_ok(value)) return ArtifactResponse{500, {}, {}};
  return r;
}

std::string app_origins_json(const std::vector<std::string>& origins) {
  try {
    // Dumping throws on strings that are not valid UTF-8; the script then gets an empty list, so
    // every frame is treated as foreign.
    return nlohmann::json(origins).dump();
  } catch (...) {
    return "[]";
  }
}

std::string ipc_guard_script(const std::vector<std::string>& origins) {
  std::string text(ipc_guard_template());
  auto json = app_origins_json(origins);
  // Each search resumes after the inserted JSON, so JSON that contains the placeholder text is not
  // replaced again.
  for (auto at = text.find(origins_placeholder); at != std::string::npos;
       at = text.find(origins_placeholder, at + json.size()))
    text.replace(at, origins_placeholder.size(), json);
  return text;
}

}  // namespace corvanelle::artifact
