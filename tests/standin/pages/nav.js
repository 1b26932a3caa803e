// Navigation helpers shared by the stand-in pages: post an event to the
// stand-in's log, and leave the page the way a given kind of page would.
(function () {
  "use strict";
  function postEvent(type, fields) {
    var params = new URLSearchParams({ type: type, path: location.pathname });
    Object.keys(fields || {}).forEach(function (k) { params.set(k, String(fields[k])); });
    try {
      fetch("/__standin/event?" + params.toString(), { method: "POST", keepalive: true })
        .catch(function () {});
    } catch (e) { /* the log is a convenience, never a reason to fail */ }
  }

  // mode: click (a link click), assign, replace, form (GET form submission),
  // blank (a target=_blank link click), open (window.open).
  function navigate(to, mode) {
    postEvent("navigate", { to: to, mode: mode });
    if (mode === "assign") { location.assign(to); return; }
    if (mode === "replace") { location.replace(to); return; }
    if (mode === "open") { window.open(to); return; }
    if (mode === "form") {
      var form = document.createElement("form");
      form.method = "GET";
      form.action = to;
      document.body.appendChild(form);
      form.submit();
      return;
    }
    var a = document.createElement("a");
    a.href = to;
    a.textContent = to;
    if (mode === "blank") a.target = "_blank";
    document.body.appendChild(a);
    a.click();
  }

  window.standinNav = { postEvent: postEvent, navigate: navigate };
})();
