// K7M Voice page bridge.
//
// Runs at the creation of every top-level document of the meeting window,
// before any script of the page. It gives the native side a small frozen object to
// drive the meeting page the way a user would, and reports the call state
// back through the document title. It opens no channel into native code.
//
// The page's own scripts run after this one and may replace any built-in
// (prototype methods, accessors, globals). Everything used after start is
// therefore captured here, while the built-ins are still the engine's own.
(function () {
  "use strict";

  // The hosts whose pages the window loads, the same list as the native
  // navigation rule's.
  var ALLOWED_HOSTS = [@K7M_ALLOWED_HOSTS_LIST@];
  var MEETING_PAGE_URL = "@K7M_MEETING_PAGE_URL@";
  var VERSION = "@K7M_VERSION@";

  // The title's words, the same the native side reads back.
  var IDLE_TITLE = "@K7M_APP_TITLE@";
  var SEPARATOR = " \u00B7 ";
  var PHRASE_MUTED = "@K7M_MIC_OFF_PHRASE@";
  var PHRASE_UNMUTED = "@K7M_MIC_ON_PHRASE@";

  // Index-based prefix/suffix tests: they touch no prototype method, so the
  // page cannot change their outcome.
  function hasPrefix(text, prefix) {
    if (text.length < prefix.length) return false;
    for (var i = 0; i < prefix.length; i++) {
      if (text[i] !== prefix[i]) return false;
    }
    return true;
  }

  // The top document only: an engine may run this script in child frames
  // too (WebView2 does), and a frame, even one of the service, is not the
  // page the native side drives.
  if (window.top !== window) return;

  var loc = window.location;
  var host = loc.hostname;
  var allowed = false;
  for (var h = 0; h < ALLOWED_HOSTS.length; h++) {
    if (host === ALLOWED_HOSTS[h]) allowed = true;
  }
  if (!allowed) return;

  var apply = Reflect.apply;
  var toText = String;

  function getter(proto, name) {
    var get = Object.getOwnPropertyDescriptor(proto, name).get;
    return function (self) { return apply(get, self, []); };
  }

  function setter(proto, name) {
    var set = Object.getOwnPropertyDescriptor(proto, name).set;
    return function (self, value) { apply(set, self, [value]); };
  }

  // Rest parameters build their array without consulting Array.prototype,
  // unlike spreading or index assignment, which the page could hook.
  function method(proto, name) {
    var fn = proto[name];
    return function (self, ...args) { return apply(fn, self, args); };
  }

  var doc = document;
  var bodyOf = getter(Document.prototype, "body");
  var rootOf = getter(Document.prototype, "documentElement");
  var readyStateOf = getter(Document.prototype, "readyState");
  var setTitle = setter(Document.prototype, "title");
  var getElementById = method(Document.prototype, "getElementById");
  var getAttribute = method(Element.prototype, "getAttribute");
  var classListOf = getter(Element.prototype, "classList");
  var tokenListContains = method(DOMTokenList.prototype, "contains");
  var textOf = getter(Node.prototype, "textContent");
  var setText = setter(Node.prototype, "textContent");
  var click = method(HTMLElement.prototype, "click");
  var addEventListener = method(EventTarget.prototype, "addEventListener");
  var trim = method(String.prototype, "trim");
  var Observer = MutationObserver;
  var observe = method(MutationObserver.prototype, "observe");

  function byId(id) {
    return getElementById(doc, id);
  }

  // Page states are read from the document at every use and never cached:
  // the page changes them at will between two bridge calls.
  function inCall() {
    var body = bodyOf(doc);
    return body !== null && tokenListContains(classListOf(body), "in-call");
  }

  function isMuted() {
    var button = byId("mute");
    return button !== null && getAttribute(button, "aria-pressed") === "true";
  }

  function onVoicePage() {
    return hasPrefix(loc.pathname, "/voice");
  }

  function participantCount() {
    var element = byId("count");
    if (element === null) return "";
    return trim(textOf(element));
  }

  function clickById(id) {
    var element = byId(id);
    if (element !== null) click(element);
  }

  function isRoomCode(text) {
    if (text.length !== 32) return false;
    for (var i = 0; i < 32; i++) {
      var c = text[i];
      var ok = (c >= "A" && c <= "Z") || (c >= "a" && c <= "z") ||
               (c >= "0" && c <= "9") || c === "_" || c === "-";
      if (!ok) return false;
    }
    return true;
  }

  // Push-to-talk memory: null while not held, else the muted state at press.
  var heldFromMuted = null;
  var lastTitle = "";

  function computeTitle() {
    if (!(onVoicePage() && inCall())) return IDLE_TITLE;
    var title = IDLE_TITLE + SEPARATOR + (isMuted() ? PHRASE_MUTED : PHRASE_UNMUTED);
    var count = participantCount();
    if (count !== "") title += SEPARATOR + count;
    return title;
  }

  // Only a real change is written, so the native side sees one title change
  // per change of state, and the bridge's own write (which the observer
  // sees) does not feed itself.
  function reportTitle() {
    var title = computeTitle();
    if (title === lastTitle) return;
    lastTitle = title;
    setTitle(doc, title);
  }

  function toggleMute() {
    if (inCall()) clickById("mute");
  }

  function setMuted(m) {
    if (inCall() && isMuted() !== !!m) clickById("mute");
  }

  function pttDown() {
    if (!inCall() || heldFromMuted !== null) return;
    heldFromMuted = isMuted();
    if (heldFromMuted) setMuted(false);
  }

  function pttUp() {
    if (heldFromMuted === null) return;
    var wasMuted = heldFromMuted;
    heldFromMuted = null;
    if (wasMuted) setMuted(true);
  }

  function join(room) {
    // The argument is turned into text once; only that text is checked and
    // used, so an object cannot pass the check with one value and navigate
    // with another.
    var code;
    try {
      code = toText(room);
    } catch (e) {
      return;
    }
    if (!isRoomCode(code)) return;
    var fragment = "#" + code;
    if (onVoicePage()) {
      if (loc.hash !== fragment) loc.hash = fragment;
    } else {
      loc.href = MEETING_PAGE_URL + fragment;
    }
  }

  function leave() {
    if (inCall()) clickById("leave");
  }

  function status(text) {
    var element = byId("status");
    if (element !== null && !inCall()) setText(element, text);
  }

  var bridge = Object.freeze({
    version: VERSION,
    toggleMute: toggleMute,
    setMuted: setMuted,
    pttDown: pttDown,
    pttUp: pttUp,
    join: join,
    leave: leave,
    status: status
  });
  var marker = Object.freeze({ version: VERSION });

  Object.defineProperty(window, "__k7m", {
    value: bridge, writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__K7M_DESKTOP", {
    value: marker, writable: false, configurable: false, enumerable: false
  });

  // Built now, with a prototype-free options object, so that nothing the
  // page does to Object.prototype can add or change an option.
  var observer = new Observer(reportTitle);
  var observeOptions = {
    __proto__: null,
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["aria-pressed", "class"]
  };

  var started = false;
  function start() {
    if (started) return;
    started = true;
    reportTitle();
    var root = rootOf(doc);
    if (root !== null) observe(observer, root, observeOptions);
  }

  if (readyStateOf(doc) === "loading") {
    // Registered on the window in the capture phase before any page script,
    // so no listener of the page can run first and stop the event. A
    // synthetic event from the page is not the end of parsing.
    addEventListener(window, "DOMContentLoaded", function (event) {
      if (event.isTrusted) start();
    }, true);
  } else {
    start();
  }
})();
