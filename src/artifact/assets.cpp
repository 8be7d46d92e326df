// The artifact shell page, its script and the guard script, carried as data.
#include "artifact/artifact.hpp"

namespace corvanelle::artifact {

namespace {

constexpr std::string_view shell_html = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark light">
<meta name="referrer" content="no-referrer">
<title>Corvanelle view</title>
<style>
:root { --background: #ffffff; --foreground: #1d1d1f; --muted: #6e6e73; --border: #d2d2d7; --radius: 8px; }
@media (prefers-color-scheme: dark) {
  :root { --background: #1c1c1e; --foreground: #f5f5f7; --muted: #a1a1a6; --border: #3a3a3c; }
}
html, body { margin: 0; background: var(--background); color: var(--foreground); font: 14px/1.45 system-ui, sans-serif; }
.bg-background { background: var(--background); } .text-foreground { color: var(--foreground); }
.text-muted { color: var(--muted); } .border { border: 1px solid var(--border); } .rounded { border-radius: var(--radius); }
#root { padding: 12px; }
</style>
</head>
<body>
<div id="root"></div>
<script src="./shell.js"></script>
</body>
</html>
)HTML";

// A small stand-in of the live-view renderer: it takes {type:"render", token, html} messages from the page
// that embeds it and shows the text; it answers {type:"ready"} once loaded.
constexpr std::string_view shell_js = R"JS((function () {
  "use strict";
  var token = null;
  function render(msg) {
    var root = document.getElementById("root");
    if (!root) return;
    root.textContent = typeof msg.text === "string" ? msg.text : "";
  }
  window.addEventListener("message", function (ev) {
    var msg = ev.data;
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "init" && typeof msg.token === "string" && token === null) { token = msg.token; return; }
    if (msg.type === "render" && token !== null && msg.token === token) render(msg);
  });
  window.CorvanelleArtifactShell = { version: "0.1.1" };
  if (window.parent && window.parent !== window) window.parent.postMessage({ type: "ready" }, "*");
})();
)JS";

// Runs first in every frame. The application's own document keeps everything; any other frame loses the
// WebKit message transport and the framework's globals.
constexpr std::string_view guard_js = R"JS((function () {
  "use strict";
  var origins = __CORVANELLE_APP_ORIGINS__;
  var trusted = false;
  try {
    if (typeof location !== "undefined" && location && typeof location.protocol === "string" &&
        typeof location.host === "string" && Array.isArray(origins)) {
      var here = location.protocol + "//" + location.host;
      for (var i = 0; i < origins.length; i++) if (origins[i] === here) { trusted = true; break; }
    }
  } catch (e) { trusted = false; }
  if (trusted) return;
  function strip(obj, key) {
    if (obj === null || typeof obj !== "object" && typeof obj !== "function") return;
    try { delete obj[key]; } catch (e) {}
    try {
      if (obj[key] !== undefined && obj[key] !== null)
        Object.defineProperty(obj, key, { value: undefined, writable: false, configurable: false, enumerable: false });
    } catch (e) {}
  }
  try { strip(window.webkit, "messageHandlers"); } catch (e) {}
  try { strip(window.chrome, "webview"); } catch (e) {}
  var globals = ["ipc", "__CORVANELLE_INTERNALS__", "__CORVANELLE__", "__CORVANELLE_INVOKE_KEY__",
                 "__CORVANELLE_EVENT_PLUGIN_INTERNALS__", "__CORVANELLE_PATTERN__", "isCorvanelle"];
  for (var j = 0; j < globals.length; j++) { try { strip(window, globals[j]); } catch (e) {} }
})();
)JS";

}  // namespace

std::string_view shell_document() { return shell_html; }
std::string_view shell_script() { return shell_js; }
std::string_view ipc_guard_template() { return guard_js; }

}  // namespace corvanelle::artifact
