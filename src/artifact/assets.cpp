// The guard script, carried as data.
#include "artifact/artifact.hpp"

namespace corvanelle::artifact {

namespace {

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

std::string_view ipc_guard_template() { return guard_js; }

}  // namespace corvanelle::artifact
