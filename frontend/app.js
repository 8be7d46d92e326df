// The stand-in front end: a plain page over the bridge (window.__CORVANELLE__), see docs/frontend-api.md.
(function () {
  "use strict";
  var api = window.__CORVANELLE__;
  var menubar = new URLSearchParams(location.search).get("window") === "menubar";
  if (menubar) document.body.classList.add("menubar");
  function $(id) { return document.getElementById(id); }
  function show(id, value) { $(id).textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2); }
  function append(id, value) { $(id).textContent += JSON.stringify(value) + "\n"; }
  function on(id, fn) { $(id).addEventListener("click", function () { fn().catch(function (e) { console.error(e); }); }); }
  function call(out, cmd, args, options) {
    return api.invoke(cmd, args, options).then(function (v) { show(out, v === null ? "ok" : v); return v; },
                                              function (e) { show(out, "error: " + JSON.stringify(e)); throw e; });
  }
  if (!api) { document.body.textContent = "The native bridge is missing."; return; }

  var deviceId = null;
  on("connect", async function () {
    deviceId = await api.invoke("device_id_elect", { candidate: crypto.randomUUID() });
    await call("authOut", "gateway_init", { authUrl: $("authUrl").value, apiUrl: $("apiUrl").value, deviceId: deviceId });
    if ($("token").value) {
      await call("authOut", "gateway_set_auth", { token: $("token").value });
      await call("authOut", "auth_token_persist", { token: $("token").value, refreshToken: null });
    }
    await call("authOut", "auth_status", {});
  });
  on("signout", function () { return call("authOut", "auth_token_clear", {}); });

  var chatSub = null;
  on("send", async function () {
    $("frames").textContent = "";
    chatSub = crypto.randomUUID();
    var ch = new api.Channel(function (frame) { append("frames", frame); });
    await call("frames", "chat_stream", { body: JSON.parse($("chatBody").value), subId: chatSub, onFrame: ch });
  });
  on("stop", async function () { if (chatSub) await api.invoke("chat_stream_unsubscribe", { subId: chatSub }); });

  var inboxSub = null;
  on("inboxOn", async function () {
    $("inboxOut").textContent = "";
    inboxSub = crypto.randomUUID();
    var ch = new api.Channel(function (frame) { append("inboxOut", frame); });
    await api.invoke("inbox_subscribe", { subId: inboxSub, onFrame: ch });
  });
  on("inboxOff", async function () { if (inboxSub) await api.invoke("inbox_unsubscribe", { subId: inboxSub }); });
  on("openMain", async function () {
    await api.invoke("present_main_window", {});
    await api.invoke("hide_menubar_window", {});
  });

  var vaultId = null;
  on("mask", async function () {
    var r = await call("maskOut", "mask_text", { text: $("maskIn").value, vaultId: vaultId, promote: [],
                                                  unmaskedAttachments: 0, mentions: [] });
    if (r && r.vaultId) vaultId = r.vaultId;
  });
  on("unmask", function () { return call("maskOut", "unmask_text", { vaultId: vaultId, text: $("maskIn").value }); });
  on("maskDoc", async function () {
    var file = $("doc").files[0];
    if (!file) return;
    var meta = encodeURIComponent(JSON.stringify({ vaultId: vaultId, mentions: [] }));
    await call("maskOut", "mask_document", new Uint8Array(await file.arrayBuffer()), { headers: { "x-corvanelle-upload": meta } });
  });

  // One line a server: its name, status, transport, what it is or why it is not ready, and its buttons.
  function describe(s) {
    var what = s.status === "ready" || s.status === "online" || s.status === "offline"
             ? (s.serverName || "?") + " " + (s.serverVersion || "") + ", " + s.tools.length + " tools"
             : s.status === "needs_auth" ? "needs a sign-in" + (s.lastError ? " (" + s.lastError + ")" : "") : (s.lastError || "");
    return s.name + " — " + s.status + " (" + s.transport + ", " + s.url + "): " + what;
  }
  function button(text, handler) {
    var b = document.createElement("button");
    b.textContent = text;
    b.addEventListener("click", function () { handler().catch(function (e) { console.error(e); }); });
    return b;
  }
  function showServers(list) {
    var ul = $("mcpServers");
    ul.textContent = "";
    if (list.length === 0) ul.textContent = "no servers yet";
    list.forEach(function (s) {
      var li = document.createElement("li");
      li.textContent = describe(s);
      if (s.authKind === "oauth") {
        li.appendChild(button("Sign in", function () { return call("mcpOut", "local_mcp_authorize", { id: s.id }); }));
      }
      li.appendChild(button("Connect", function () { return call("mcpOut", "local_mcp_connect", { id: s.id, orgId: $("mcpOrg").value }); }));
      li.appendChild(button("Remove", function () { return call("mcpOut", "local_mcp_remove", { id: s.id }); }));
      ul.appendChild(li);
    });
    showRelay();
  }
  function showRelay() {
    return api.invoke("local_mcp_relay_status", {}).then(function (r) { show("relayStatus", r); },
                                                          function (e) { show("relayStatus", "error: " + e); });
  }
  function customHeaders(text) {
    var headers = {};
    text.split("\n").forEach(function (line) {
      var colon = line.indexOf(":");
      if (colon > 0) headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
    });
    return Object.keys(headers).length ? headers : null;
  }
  on("mcpAdd", function () {
    return call("mcpOut", "local_mcp_add", { name: $("mcpName").value, url: $("mcpUrl").value,
                                             staticToken: $("mcpToken").value || null, transport: $("mcpTransport").value,
                                             headers: customHeaders($("mcpHeaders").value) });
  });
  on("mcpList", function () { return call("mcpOut", "local_mcp_list", {}).then(showServers); });
  on("relay", function () { return call("mcpOut", "local_mcp_relay_status", {}).then(function (r) { show("relayStatus", r); }); });
  api.event.listen("local-mcp:changed", function (e) { showServers(e.payload); });
  if (!menubar) api.invoke("local_mcp_list", {}).then(showServers, function (e) { $("mcpServers").textContent = "error: " + e; });

  on("saveBtn", function () { return call("saveOut", "save_text_file", { suggestedName: "notes.txt", contents: $("saveText").value }); });

  api.event.listen("mouse-navigation", function (e) { if (e.payload === "back") history.back(); else history.forward(); });
  api.event.listen("tray:check-updates", function () { document.getElementById("upstreams").scrollIntoView(); });
})();
