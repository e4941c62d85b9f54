// The kit the page walks share: the real program started with its test bridge in a fresh data
// folder, headless Chromium signed in on the bridge, the socket frames the page sends, and reads
// of what the core wrote (the journal through sqlite3, files).
//   node walk-NN.mjs VELTO WEB_DIR SHOT_DIR
// Exit 77 (skipped) without the test services, Chromium, sqlite3 or playwright-core.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const chromiumPath = "/usr/bin/chromium";

let ownX = null;

export function skip(why) {
  if (ownX) ownX.kill("SIGTERM");
  console.log(`skipped: ${why}`);
  process.exit(77);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Xvfb on a free display, 3840x1080 as two 1920x1080 RandR monitors as the test services give;
// DISPLAY is set for everything the walk starts. Null when it does not come up.
async function ownDisplay() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "3840x1080x24", "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve) => {
    let text = "";
    const timer = setTimeout(() => resolve(null), 15000);
    x.stdio[3].on("data", (c) => {
      text += String(c);
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    x.once("exit", () => resolve(null));
  });
  if (display === null) {
    x.kill("SIGKILL");
    return null;
  }
  process.env.DISPLAY = `:${display}`;
  for (const args of [["MON-A", "1920/508x1080/286+0+0", "screen"], ["MON-B", "1920/508x1080/286+1920+0", "none"]])
    execFileSync("xrandr", ["--setmonitor", ...args], { stdio: "ignore" });
  return x;
}

// One walk: `body(w)` runs with the program and the page up; every check is printed, and the
// process exits 1 when one failed or the body threw. `before(w)` runs first, inside the walk's
// namespace; what it returns is added to the program's environment. The page is up once
// `ready` (a locator) shows. `keepNotice` leaves the first-run usage notice to the walk.
// `copyProgram` runs a copy of the program from the walk's folder (w.program), so that what
// replaces the running program (an update) leaves the build alone. `onContext(context, w)` runs
// on each new browser context before its page loads (a fake clock, say). `ownMounts` gives the
// walk a mount namespace as well, so `before` can mount (a small tmpfs). `ownWindow` lets
// `w.inOwnWindow` run script in the program's own WebKitGTK window (its test hook).
export async function walk(name, body, { timezoneId = "America/New_York", env = {}, before, ready = "nav.nav button.nav-tab", keepNotice = false, copyProgram = false, onContext, ownMounts = false, ownWindow = false } = {}) {
  const [velto, webDir, shotDir] = process.argv.slice(2);
  if (process.env.VELTO_TEST_SERVICES !== "1") skip("needs VELTO_TEST_SERVICES");
  // The program's single-instance name is per user and network namespace: a network namespace
  // of the walk's own (loopback only) keeps another velto of this user from taking the start.
  // Inside it only the display's socket file reaches the X server, and such files in /tmp can go
  // away under a shared machine, so the walk brings its own Xvfb, reached on its abstract socket.
  const unshareFlags = ownMounts ? "-rnm" : "-rn";
  if (process.env.VELTO_WALK_NETNS !== "1" && spawnSync("unshare", [unshareFlags, "true"]).status === 0) {
    const inner = spawnSync("unshare", [unshareFlags, "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)], {
      stdio: "inherit",
      env: { ...process.env, VELTO_WALK_NETNS: "1" },
    });
    process.exit(inner.status ?? 1);
  }
  let xvfb = null;
  if (process.env.VELTO_WALK_NETNS === "1") {
    xvfb = await ownDisplay();
    if (xvfb === null) skip("no Xvfb of the walk's own");
    ownX = xvfb;
  }
  if (!existsSync(chromiumPath)) skip(`no ${chromiumPath}`);
  if (!existsSync("/usr/bin/sqlite3")) skip("no sqlite3");
  const require = createRequire(join(resolve(webDir), "package.json"));
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch {
    skip("playwright-core is not installed in web/node_modules");
  }

  const failures = [];
  const started = Date.now();
  const tmp = mkdtempSync(join(tmpdir(), `velto-walk-${name}-`));
  const w = {
    tmp,
    shotDir,
    data: join(tmp, "Velto"),
    failures,
    check(ok, what) {
      console.log(`${ok ? "ok" : "FAILED"}: ${what} [${((Date.now() - started) / 1000).toFixed(1)} s]`);
      if (!ok) failures.push(what);
      return ok;
    },
    // Rows of a query on the journal, each a list of column texts.
    sql(query) {
      const out = execFileSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", "-separator", "\t", join(w.data, "app.db"), query], {
        encoding: "utf8",
      });
      return out.split("\n").filter((l) => l.length > 0).map((l) => l.split("\t"));
    },
    // The calls the page sent on the bridge's socket.
    sent: [],
    received: [],
    calls(cmd) {
      return w.sent.filter((m) => m.cmd === cmd);
    },
    // The calls sent and not answered, per socket (id -> what was sent and when); a socket's
    // calls stay when its page goes, as the core still runs what it was sent.
    inFlight: new Set(),
    unanswered() {
      let n = 0;
      for (const ids of w.inFlight) n += ids.size;
      return n;
    },
    // Waits until every call sent has its answer; on a timeout, names the calls still waiting.
    async allAnswered(ms = 15000) {
      try {
        await until("the page's calls answered", () => w.unanswered() === 0, ms);
      } catch (e) {
        const left = [];
        for (const ids of w.inFlight)
          for (const [id, c] of ids)
            left.push(`${c.cmd} #${id} sent ${((Date.now() - c.at) / 1000).toFixed(1)} s ago${ids.closed ? " on a closed socket" : ""}`);
        throw new Error(`${e.message}; waiting: ${left.join(", ")}`);
      }
    },
    tracked(event) {
      return w.calls("track_event").filter((m) => m.args?.event === event);
    },
    async shot(file) {
      mkdirSync(shotDir, { recursive: true });
      await w.page.screenshot({ path: join(shotDir, file) });
    },
  };
  mkdirSync(w.data, { recursive: true });
  w.program = velto;
  if (copyProgram) {
    mkdirSync(join(tmp, "bin"), { recursive: true });
    w.program = join(tmp, "bin", "velto");
    copyFileSync(velto, w.program);
    chmodSync(w.program, 0o755);
  }
  let appEnv;
  const logLines = [];
  let app;
  let browser;
  const startApp = () => {
    rmSync(join(w.data, "test-bridge.json"), { force: true });
    app = spawn(w.program, [], { env: appEnv, stdio: ["ignore", "pipe", "pipe"] });
    app.stdout.on("data", (c) => logLines.push(String(c)));
    app.stderr.on("data", (c) => logLines.push(String(c)));
  };
  const stopApp = async () => {
    if (!app || app.exitCode !== null) return;
    const exited = new Promise((r) => app.once("exit", r));
    app.kill("SIGINT");
    await Promise.race([exited, sleep(10000)]);
    if (app.exitCode === null && app.signalCode === null) {
      console.log("note: the program did not end within 10 s of SIGINT; killed");
      app.kill("SIGKILL");
      await Promise.race([exited, sleep(5000)]);
    }
  };
  w.logs = () => {
    let all = "";
    try {
      for (const f of execFileSync("ls", [join(w.data, "logs")], { encoding: "utf8" }).split("\n").filter(Boolean))
        all += readFileSync(join(w.data, "logs", f), "utf8");
    } catch {
      /* no logs yet */
    }
    return all;
  };
  const xclients = [];
  const mounts = [];
  let noticeSeen = false;
  // Every call the walk's pages sent, in order, across their sockets.
  let sentCalls = 0;
  // Signs a fresh page in on the bridge of the running program.
  const openPage = async () => {
    const stateFile = join(w.data, "test-bridge.json");
    await until("test-bridge.json", () => existsSync(stateFile) && statSync(stateFile).size > 0, 60000);
    const { port, token } = JSON.parse(readFileSync(stateFile, "utf8"));
    w.origin = `http://127.0.0.1:${port}`;
    w.token = token;
    const context = await browser.newContext({ locale: "en-US", timezoneId, viewport: { width: 1600, height: 1000 } });
    if (onContext) await onContext(context, w);
    const page = await context.newPage();
    page.on("websocket", (ws) => {
      // Call ids count per socket.
      const waiting = new Map();
      w.inFlight.add(waiting);
      ws.on("close", () => (waiting.closed = true));
      ws.on("framesent", (f) => {
        try {
          const m = JSON.parse(String(f.payload));
          w.sent.push(m);
          if (typeof m.id === "number") waiting.set(m.id, { cmd: m.cmd, at: Date.now(), seq: ++sentCalls });
        } catch {
          /* not ours */
        }
      });
      ws.on("framereceived", (f) => {
        try {
          const m = JSON.parse(String(f.payload));
          w.received.push(m);
          if (typeof m.id !== "number") return;
          const call = waiting.get(m.id);
          waiting.delete(m.id);
          // A page that went (a reload) takes the answers still owed to it along; the core
          // answers in order, so an answer to a later call on a newer socket says they are done.
          if (call)
            for (const other of w.inFlight)
              if (other !== waiting) for (const [id, c] of other) if (c.seq < call.seq) other.delete(id);
        } catch {
          /* not ours */
        }
      });
    });
    w.errors = [];
    page.on("pageerror", (e) => w.errors.push(String(e)));
    // The browser's own word on a socket it closed lands here.
    page.on("console", (m) => {
      if (m.type() === "error" && /WebSocket/i.test(m.text())) w.errors.push(`console: ${m.text()}`);
    });
    page.on("websocket", (ws) => ws.on("close", () => console.log(`note: the bridge socket closed [${((Date.now() - started) / 1000).toFixed(1)} s]`)));
    await page.goto(`${w.origin}/?t=${token}`);
    await page.locator(ready).first().waitFor({ timeout: 30000 });
    // A fresh data folder opens with the usage notice over the page; a walk about something else
    // acknowledges it as a user would. Once stored it does not come back after a restart.
    if (!keepNotice && !noticeSeen) {
      noticeSeen = true;
      const notice = page.getByRole("dialog", { name: "Help us build a better Velto" });
      if (await notice.waitFor({ timeout: 10000 }).then(() => true, () => false)) {
        await notice.getByRole("button", { name: "Got it" }).click();
        await notice.waitFor({ state: "hidden", timeout: 5000 });
      }
    }
    w.context = context;
    w.page = page;
    return page;
  };
  // A restart of the program on the same data folder, with a new page; `between` runs while
  // the program is down.
  w.restart = async ({ kill = false, between } = {}) => {
    await w.context?.close();
    if (kill && app.exitCode === null) {
      app.kill("SIGKILL");
      await new Promise((r) => app.once("exit", r));
    }
    await stopApp();
    if (between) await between();
    startApp();
    return openPage();
  };
  // A new page on the running program, once its test bridge is (again) up; a stale
  // test-bridge.json must be removed by the caller before the program starts anew.
  w.app = () => app;
  w.reopen = async () => {
    await w.context?.close();
    return openPage();
  };
  w.tab = async (name) => {
    await w.page.locator("nav.nav button.nav-tab", { hasText: name }).click();
  };
  // Records both monitors of the test display through the Record tab, past the no-platform ask.
  w.startRecording = async () => {
    const page = w.page;
    await w.tab("Record");
    const rows = page.locator('[data-testid="mon-row"]');
    await until("two monitor rows", async () => (await rows.count()) === 2);
    for (let i = 0; i < 2; i++) await rows.nth(i).locator('input[type="checkbox"]').check();
    await page.locator(".rec-actions button", { hasText: "Start recording" }).click();
    await page.getByRole("button", { name: "Record anyway" }).click();
    await page.getByText("Recording started").first().waitFor({ timeout: 15000 });
  };
  w.stopRecording = async () => {
    await w.page.locator("nav.nav button", { hasText: "■ Stop" }).click();
    await w.page.getByText("Recording stopped").first().waitFor({ timeout: 15000 });
  };
  // The test X client (VELTO_X_TEST_CLIENT) on the walk's display: `send(line)` resolves to its
  // answer ("ok[ value]") once the server has carried the command out; it ends with the walk.
  w.xclient = () => {
    const path = process.env.VELTO_X_TEST_CLIENT;
    if (!path || !existsSync(path)) skip("needs VELTO_X_TEST_CLIENT");
    const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
    xclients.push(child);
    const waiting = [];
    let text = "";
    child.stdout.on("data", (c) => {
      text += String(c);
      for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n")) {
        const line = text.slice(0, at);
        text = text.slice(at + 1);
        waiting.shift()?.(line);
      }
    });
    return {
      send(line) {
        return new Promise((resolve, reject) => {
          waiting.push((answer) => (answer.startsWith("ok") ? resolve(answer.slice(3)) : reject(new Error(`${line}: ${answer}`))));
          child.stdin.write(`${line}\n`);
        });
      },
      pid: child.pid,
    };
  };
  // A tmpfs of `mib` MiB on `dir` (a walk with `ownMounts`), unmounted when the walk ends.
  w.mountTmpfs = (dir, mib) => {
    if (!ownMounts || process.env.VELTO_WALK_NETNS !== "1") skip("needs a mount namespace of the walk's own");
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${mib}m,mode=0700`, "tmpfs", dir]);
    mounts.push(dir);
  };
  // The core's answers to the calls of `cmd` sent from the `from`th frame on, in order; calls
  // not answered yet are left out. Ids count per socket: for the frames of one page.
  w.answers = (cmd, from = 0) =>
    w.sent
      .slice(from)
      .filter((m) => m.cmd === cmd)
      .map((call) => w.received.findLast((f) => f.id === call.id && "result" in f))
      .filter(Boolean)
      .map((f) => f.result);

  // Runs one expression in the program's own window and returns its answer: "ok {json}" or
  // "error {text}". The hook takes the scripts in name order, one at a time.
  const scriptDir = join(tmp, "page-scripts");
  let scripts = 0;
  w.inOwnWindow = async (script, ms = 15000) => {
    if (!ownWindow) throw new Error("the walk was started without ownWindow, so the own window takes no script");
    mkdirSync(scriptDir, { recursive: true });
    const name = String(++scripts).padStart(6, "0");
    writeFileSync(join(scriptDir, `${name}.tmp`), script);
    renameSync(join(scriptDir, `${name}.tmp`), join(scriptDir, `${name}.js`));
    const out = join(scriptDir, `${name}.out`);
    await until("the own window's answer", () => existsSync(out), ms);
    return readFileSync(out, "utf8");
  };

  // The visible text of the page.
  w.text = () => w.page.locator("body").innerText();
  w.seesText = async (text, ms = 15000) => {
    try {
      await w.page.getByText(text, { exact: false }).first().waitFor({ timeout: ms });
      return true;
    } catch {
      return false;
    }
  };

  try {
    const added = before ? await before(w) : {};
    appEnv = { ...process.env, LOCALAPPDATA: tmp, GDK_BACKEND: "x11", VELTO_TEST_BRIDGE: "1", TZ: timezoneId, ...(ownWindow ? { VELTO_TEST_PAGE_SCRIPTS: scriptDir } : {}), ...(typeof env === "function" ? env(tmp) : env), ...added };
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
    startApp();
    await openPage();
    await body(w);
    w.check(w.errors.length === 0, `no page errors${w.errors.length ? ": " + w.errors.join("; ") : ""}`);
  } catch (e) {
    failures.push(String(e?.stack ?? e));
    console.log(`FAILED: ${e?.stack ?? e}`);
    if (w.page) await w.shot(`walk-${name}-failed.png`).catch(() => {});
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopApp();
    for (const c of xclients) c.kill("SIGTERM");
    if (failures.length) {
      const logs = w.logs();
      console.log("--- program logs (tail) ---");
      console.log(logs.split("\n").slice(-60).join("\n"));
    }
    // What the program started (its recorder) can hold files on a mount a moment after it ends.
    for (const dir of mounts.reverse()) {
      let unmounted = false;
      for (let i = 0; i < 50 && !unmounted; i++) {
        unmounted = spawnSync("umount", [dir]).status === 0;
        if (!unmounted) await sleep(100);
      }
      if (!unmounted) {
        console.log(`note: ${dir} still busy after 5 s; detached`);
        spawnSync("umount", ["-l", dir]);
      }
    }
    if (xvfb) xvfb.kill("SIGTERM");
    if (!process.env.VELTO_WALK_KEEP) {
      try {
        rmSync(tmp, { recursive: true, force: true });
      } catch (e) {
        console.log(`note: the walk's folder was not removed: ${e.message}`);
      }
    }
  }
  console.log(`${name}: ${((Date.now() - started) / 1000).toFixed(1)} s, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
}

// What a window manager sends when the user closes a window (WM_DELETE_WINDOW), to the X window
// `id` on the walk's display: python3's ctypes on libX11, both of which the test services have.
export function sendDeleteWindow(id) {
  const script = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(None)
if not d: sys.exit(1)
e = ClientMessage()
e.type = 33
e.window = int(sys.argv[1])
e.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.format = 32
e.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, e.window, 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
`;
  execFileSync("python3", ["-c", script, String(id)]);
}

// The characters of the page's visible text (its text, the values of its fields and choices) that
// no font draws: each is drawn in its element's font and compared with a character that no font
// has, which every engine draws as the missing-glyph box. Runs in either engine: hand it to
// page.evaluate, or `(${missingGlyphs})()` to the own window.
export function missingGlyphs() {
  const canvas = document.createElement("canvas");
  canvas.width = 48;
  canvas.height = 48;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (font, text) => {
    ctx.clearRect(0, 0, 48, 48);
    ctx.font = font;
    ctx.textBaseline = "top";
    ctx.fillStyle = "#000";
    ctx.fillText(text, 4, 4);
    return ctx.getImageData(0, 0, 48, 48).data;
  };
  const boxes = new Map();
  const missing = new Set();
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const test = (el, text) => {
    if (!el.getClientRects().length || getComputedStyle(el).visibility === "hidden") return;
    const cs = getComputedStyle(el);
    const font = `${cs.fontStyle} ${cs.fontWeight} 24px ${cs.fontFamily}`;
    if (!boxes.has(font)) boxes.set(font, draw(font, "\u{10FFFD}"));
    for (const { segment } of graphemes.segment(text)) {
      if (/^[\x00-\x7f]*$/u.test(segment) || /^[\p{White_Space}\p{Cf}]+$/u.test(segment)) continue;
      const drawn = draw(font, segment);
      const box = boxes.get(font);
      if (drawn.every((v, i) => v === box[i])) missing.add(segment);
    }
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.parentElement) test(n.parentElement, n.data);
  for (const el of document.querySelectorAll("input:not([type=checkbox]):not([type=radio]), textarea")) test(el, el.value);
  for (const el of document.querySelectorAll("select")) test(el, el.selectedOptions[0]?.textContent ?? "");
  return [...missing];
}

// The settings document as the core stored it (the row holding `source_order`).
export function settingsDoc(w) {
  for (const [value] of w.sql("SELECT value FROM settings")) {
    try {
      const doc = JSON.parse(value);
      if (doc && typeof doc === "object" && "source_order" in doc) return doc;
    } catch {
      /* a plain value */
    }
  }
  return {};
}

// Posts fills to the program's local API as a trading platform's add-on would, with the address
// and token the program wrote to sidecar.json; each post answers the HTTP status.
export async function fillPoster(w) {
  const endpoint = join(w.data, "sidecar.json");
  await until("sidecar.json", () => existsSync(endpoint), 20000);
  const { base_url: url, token } = JSON.parse(readFileSync(endpoint, "utf8"));
  return async (fill) => {
    const res = await fetch(`${url}/v1/fills`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify(fill),
    });
    return res.status;
  };
}
