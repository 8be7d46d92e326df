// The real application's end-to-end page: it records what it sees in the key-value store (store.json in the
// data directory), which the test reads from outside.
(function () {
  "use strict";
  var api = window.__CORVANELLE__;
  if (!api) return;
  var menubar = new URLSearchParams(location.search).get("window") === "menubar";
  var prefix = menubar ? "menubar." : "main.";
  function put(key, value) {
    document.getElementById("log").textContent += key + " = " + JSON.stringify(value) + "\n";
    return api.invoke("plugin:store|set", { key: prefix + key, value: value === undefined ? null : value });
  }
  function settle(p) { return p.then(function (v) { return { ok: v }; }, function (e) { return { err: e }; }); }
  var hidden = 0, shown = 0;
  api.event.listen("corvanelle://window-hidden", function () { put("hidden", ++hidden); });
  api.event.listen("corvanelle://window-shown", function () { put("shown", ++shown); });
  (async function () {
    await put("host_os", await settle(api.invoke("host_os")));
    if (!menubar) {
      await put("mcp_app_register", await settle(api.invoke("mcp_app_register", { id: "not-an-id", html: "<p>", csp: "x" })));
      await put("open_external", await settle(api.invoke("open_external", { url: "file:///etc/passwd" })));
    }
    await put("loaded", true);
  })();
})();
