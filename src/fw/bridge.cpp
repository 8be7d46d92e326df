#include "fw/bridge.hpp"

#include <fmt/format.h>

namespace corvanelle::fw {

namespace {

// The key replaces @KEY@ verbatim inside a double-quoted literal, so it must hold no quote or
// backslash. The script does nothing in a subframe or on a second run. A Channel placed in
// invoke's arguments serialises through toJSON to its id, and native frames for it return through
// internals.frame. Ids start at r * 2048 + 1, so r = 3 gives 6145. Byte arguments go raw as
// octet-stream; anything else goes as JSON, with undefined becoming {}. Caller headers are copied
// first, so Content-Type and the key header override them. A failed answer throws parsed JSON when
// marked "json", otherwise a string.
constexpr std::string_view bridge_template = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__CORVANELLE__) return;
  var KEY = "@KEY@";
  var channels = new Map();
  var listeners = new Map();
  // Channel ids start at a random point of each page load, so that no frame meant for a channel of an
  // earlier page can reach one of this page.
  var nextChannel = (function () {
    var r = new Uint32Array(1);
    crypto.getRandomValues(r);
    return r[0] * 2048 + 1;
  })();

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __corvanelleChannel: this.id }; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v) || v instanceof Blob; }

  async function invoke(cmd, args, options) {
    var headers = {};
    var extra = (options && options.headers) || {};
    for (var k in extra) if (Object.prototype.hasOwnProperty.call(extra, k)) headers[k] = String(extra[k]);
    var raw = isBytes(args);
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    headers["x-corvanelle-key"] = KEY;
    var res;
    try {
      res = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
        method: "POST", headers: headers, body: raw ? args : JSON.stringify(args === undefined ? {} : args)
      });
    } catch (e) {
      throw "IPC request failed: " + e;
    }
    var kind = res.headers.get("x-corvanelle-body");
    if (res.ok) return kind === "raw" ? await res.arrayBuffer() : await res.json();
    if (kind === "json") throw await res.json();
    var reason = "";
    try { reason = await res.text(); } catch (e) {}
    throw "IPC request failed with status " + res.status + (reason ? ": " + reason : "");
  }

  async function listen(event, handler) {
    var id = await invoke("plugin:event|listen", { event: event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return function () {
      var m = listeners.get(event);
      if (m) m.delete(id);
      invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
    };
  }

  function emit(event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); }

  function plugin(area, name) { return function (args) { return invoke("plugin:" + area + "|" + name, args || {}); }; }

  var internals = {
    frame: function (id, payload) {
      var ch = channels.get(id);
      if (ch) { try { ch.onmessage(payload); } catch (e) { console.error(e); } }
    },
    event: function (event, payload) {
      var m = listeners.get(event);
      if (!m) return;
      m.forEach(function (handler, id) {
        try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, "__CORVANELLE_INTERNALS__", { value: Object.freeze(internals) });

  var api = {
    invoke: invoke,
    Channel: Channel,
    event: { listen: listen, emit: emit },
    app: { version: plugin("app", "version"), name: plugin("app", "name") },
    window: {
      isVisible: plugin("window", "is_visible"), isMaximized: plugin("window", "is_maximized"),
      isFocused: plugin("window", "is_focused"), innerSize: plugin("window", "inner_size"),
      scaleFactor: plugin("window", "scale_factor"), close: plugin("window", "close"),
      minimize: plugin("window", "minimize"), startDragging: plugin("window", "start_dragging"),
      toggleMaximize: plugin("window", "toggle_maximize")
    },
    store: {
      get: function (key) { return invoke("plugin:store|get", { key: key }); },
      set: function (key, value) { return invoke("plugin:store|set", { key: key, value: value }); },
      delete: function (key) { return invoke("plugin:store|delete", { key: key }); },
      keys: plugin("store", "keys"), save: plugin("store", "save")
    },
    dialog: { save: plugin("dialog", "save"), open: plugin("dialog", "open"), message: plugin("dialog", "message") },
    opener: { openUrl: function (url) { return invoke("plugin:opener|open_url", { url: url }); } },
    notification: {
      notify: function (title, body) { return invoke("plugin:notification|notify", { title: title, body: body }); },
      isPermissionGranted: plugin("notification", "is_permission_granted"),
      requestPermission: plugin("notification", "request_permission")
    },
    deepLink: { getCurrent: plugin("deep-link", "get_current") },
    process: { exit: function (code) { return invoke("plugin:process|exit", { code: code || 0 }); },
               restart: plugin("process", "restart") },
    updater: { check: plugin("updater", "check") },
    log: { log: function (level, message) { return invoke("plugin:log|log", { level: level, message: message }); } }
  };
  Object.defineProperty(window, "__CORVANELLE__", { value: Object.freeze(api) });
})();
)JS";

// This returns at once in the top frame and in frames of any other origin. In an app-origin
// subframe it stops loading, empties the document, removes every node added later, then posts
// "nested-app-frame" to the handler substituted for @HANDLER@. Any exception is swallowed, so a
// frame without that handler just stays blank.
constexpr std::string_view nested_template = R"JS((function () {
  "use strict";
  try {
    if (window.top === window) return;
    if (location.protocol + "//" + location.host !== "corvanelle-app://localhost") return;
    window.stop();
    var root = document.documentElement;
    if (root) root.replaceChildren();
    new MutationObserver(function (records) {
      records.forEach(function (r) { r.addedNodes.forEach(function (n) { if (n.parentNode) n.parentNode.removeChild(n); }); });
    }).observe(document, { childList: true, subtree: true });
    window.webkit.messageHandlers.@HANDLER@.postMessage("nested-app-frame");
  } catch (e) {}
})();
)JS";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: replacing "a" with "aa" in "a" gives "aa" and stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The output stays valid JSON with the same value; only the raw UTF-8 bytes of the two separators
// become escape sequences.
std::string js_text(std::string text) {
  // U+2028 and U+2029 are valid in JSON but ended string literals in older JavaScript; keep them escaped.
  text = replace_all(std::move(text), "\xE2\x80\xA8", "\\u2028");
  return replace_all(std::move(text), "\xE2\x80\xA9", "\\u2029");
}

// The replace error handler substitutes U+FFFD for invalid UTF-8 instead of throwing, and -1 gives
// compact output.
std::string js_json(const nlohmann::json& value) {
  return js_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string bridge_script(std::string_view key) { return replace_all(std::string(bridge_template), "@KEY@", key); }

std::string nested_frame_script() {
  return replace_all(std::string(nested_template), "@HANDLER@", private_handler);
}

// Dumps with the same settings as js_json, so a payload holding invalid UTF-8 still yields a
// script instead of an exception.
std::string frame_js(std::int64_t id, const nlohmann::json& frame) {
  return frame_text_js(id, frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The && guard makes the call a no-op on a page without the bridge. json_text must already be
// valid JSON, as it is pasted in as a script expression: id 7 and {"a":1} give
// ...frame(7,{"a":1});
std::string frame_text_js(std::int64_t id, std::string json_text) {
  return fmt::format("window.__CORVANELLE_INTERNALS__&&window.__CORVANELLE_INTERNALS__.frame({},{});", id,
                     js_text(std::move(json_text)));
}

// The event name is encoded as a JSON string, so quotes in it cannot break out of the literal,
// while payload_json is pasted in as given.
std::string event_js(std::string_view event, std::string payload_json) {
  return fmt::format("window.__CORVANELLE_INTERNALS__&&window.__CORVANELLE_INTERNALS__.event({},{});",
                     js_json(nlohmann::json(std::string(event))), js_text(std::move(payload_json)));
}

}  // namespace corvanelle::fw
