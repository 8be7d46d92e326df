(function () {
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
