// Run in the page before its own scripts, in either engine: counts React commits (through the
// hook React offers its developer tools) and the calls the page sends on the test bridge's
// socket, times the parses of long texts, and marks when the frame's tabs and the Library's first
// rows are first painted.
(() => {
  const probe = {
    commits: 0,
    // While `trace` is on, each commit adds where in the tree components rendered.
    trace: false,
    rendered: [],
    calls: {},
    marks: {},
  };
  window.__veltoProbe = probe;

  // The component paths (host nodes by class) to the fibers that rendered in a commit. A
  // subtree whose child list is the one of the previous commit bailed out and is not entered
  // (its fibers keep the flags of the render they last took part in).
  const fiberName = (f) =>
    typeof f.type === "function" ? f.type.displayName || f.type.name || "?" : typeof f.type === "string" ? `${f.type}.${f.memoizedProps?.className ?? ""}` : null;
  const renderedPaths = (top) => {
    const out = [];
    const walk = (f, path) => {
      for (let c = f; c && out.length < 20; c = c.sibling) {
        const name = fiberName(c);
        const here = name ? [...path, name].slice(-5) : path;
        if (typeof c.type === "function" && (c.flags & 1) !== 0) out.push(here.join(" > "));
        if (c.child && (c.alternate === null || c.child !== c.alternate.child)) walk(c.child, here);
      }
    };
    if (top.alternate === null || top.child !== top.alternate.child) walk(top.child, []);
    return out;
  };

  // React reports each commit of a root to this hook when it finds one at start.
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject() {
      return 1;
    },
    onCommitFiberRoot(_id, root) {
      probe.commits++;
      if (probe.trace) probe.rendered.push(renderedPaths(root.current));
    },
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    checkDCE() {},
  };

  const counted = (message) => {
    if (!message || typeof message.cmd !== "string") return;
    probe.calls[message.cmd] = (probe.calls[message.cmd] ?? 0) + 1;
  };
  // The WebKit view's handler cannot be wrapped (its postMessage and window.webkit are fixed);
  // there the program's log counts the calls.
  const handler = window.webkit?.messageHandlers?.velto;
  if (handler) probe.post = handler.postMessage.bind(handler);
  // The test bridge's socket. Each call's answer frame is timed from the send and its size kept
  // (the last 100), so the core's share of a step can be told from the page's.
  const sent = new Map();
  probe.answers = [];
  const answered = (e) => {
    if (typeof e.data !== "string" || !e.data.startsWith('{"id":')) return;
    const id = Number(e.data.slice(6, e.data.indexOf(",")));
    const call = sent.get(id);
    if (!call) return;
    sent.delete(id);
    // The event's own time: when the frame arrived, before any handler ran.
    probe.answers.push({ cmd: call.cmd, sent: call.at, answered: e.timeStamp, bytes: e.data.length });
    if (probe.answers.length > 100) probe.answers.shift();
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const message = JSON.parse(String(data));
      counted(message);
      if (typeof message.id === "number") {
        sent.set(message.id, { cmd: message.cmd, at: performance.now() });
        if (!this.__veltoTimed) {
          this.__veltoTimed = true;
          this.addEventListener("message", answered);
        }
      }
    } catch {
      /* not a call */
    }
    return send.call(this, data);
  };

  // Parses of a megabyte or more: when each began and how long it took.
  probe.parses = [];
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length < 1 << 20) return parse.call(JSON, text, reviver);
    const at = performance.now();
    try {
      return parse.call(JSON, text, reviver);
    } finally {
      probe.parses.push({ at, ms: performance.now() - at, chars: text.length });
      if (probe.parses.length > 100) probe.parses.shift();
    }
  };

  // The time (from the page's origin) the next frame after `selector` first matched was painted.
  const markPainted = (name, selector) => {
    const seen = () => {
      if (!document.querySelector(selector)) return false;
      requestAnimationFrame(() => setTimeout(() => (probe.marks[name] ??= performance.now()), 0));
      return true;
    };
    const watch = () => {
      if (seen()) return;
      const obs = new MutationObserver(() => {
        if (seen()) obs.disconnect();
      });
      obs.observe(document.documentElement, { childList: true, subtree: true });
    };
    if (document.documentElement) watch();
    else document.addEventListener("readystatechange", watch, { once: true });
  };
  markPainted("frame", "nav.nav button.nav-tab");
  markPainted("list", "tr.lib-row");
})();
