// Times the Library on a journal of N seeded trades in one engine: headless Chromium on the test
// bridge, or the program's own WebKitGTK view driven by page script. Prints one line
// "FIGURES {json}" (milliseconds unless named otherwise) for the benchmark that runs it.
//   node page_driver.mjs --engine chromium|webkit --trades N --velto VELTO --web WEB_DIR [--shots DIR]
//     [--idle-secs S]  (Chromium: the idle Library's CPU over S seconds, 60 unless given; 0: none)
//     [--profile DIR]  (Chromium: a CPU profile of one more reopening, its top functions on stderr)
// Needs the test build of velto, Xvfb, sqlite3 and (for Chromium) playwright-core in web/node_modules.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const engine = opts.engine;
const trades = Number(opts.trades);
if (!["chromium", "webkit"].includes(engine) || !(trades > 0) || !opts.velto || !opts.web) {
  console.error("usage: page_driver.mjs --engine chromium|webkit --trades N --velto VELTO --web WEB_DIR [--shots DIR]");
  process.exit(2);
}

// The program's single-instance name is per user and network namespace: one of our own keeps
// another velto of this user from taking the start; the display comes with it.
if (process.env.VELTO_BENCH_NETNS !== "1") {
  const inner = spawnSync("unshare", ["-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, VELTO_BENCH_NETNS: "1" },
  });
  process.exit(inner.status ?? 1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function ownDisplay() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((done) => {
    let text = "";
    x.stdio[3].on("data", (c) => {
      text += String(c);
      if (text.includes("\n")) done(text.trim());
    });
    x.once("exit", () => done(null));
  });
  if (display === null) throw new Error("Xvfb did not start");
  process.env.DISPLAY = `:${display}`;
  return x;
}

const tmp = mkdtempSync(join(tmpdir(), "velto-page-bench-"));
const data = join(tmp, "Velto");
const scriptsDir = join(tmp, "page-scripts");
mkdirSync(scriptsDir, { recursive: true });
const logs = () => {
  let all = "";
  try {
    for (const f of readdirSync(join(data, "logs"))) all += readFileSync(join(data, "logs", f), "utf8");
  } catch {
    /* none yet */
  }
  return all;
};
const count = (text, what) => text.split(what).length - 1;

let app = null;
// Rejects once the running program has gone while it was still wanted.
let appGone = new Promise(() => {});
let stopping = false;
const startApp = (env) => {
  app = spawn(opts.velto, [], {
    env: { ...process.env, LOCALAPPDATA: tmp, GDK_BACKEND: "x11", TZ: "America/New_York", ...env },
    stdio: ["ignore", "ignore", "ignore"],
  });
  stopping = false;
  const running = app;
  appGone = new Promise((_, fail) =>
    running.once("exit", (code, signal) => {
      if (!stopping) fail(new Error(`the program exited while measured (${signal ?? code}); crash records: ${readdirSync(join(data, "crashes")).join(", ")}`));
    }),
  );
  appGone.catch(() => {});
};
const alive = (work) => Promise.race([work, appGone]);
const stopApp = async () => {
  stopping = true;
  if (!app || app.exitCode !== null || app.signalCode !== null) return;
  const gone = new Promise((r) => app.once("exit", r));
  app.kill("SIGINT");
  await Promise.race([gone, sleep(15000)]);
  if (app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
};

// The journal as the round-trip engine would have left it: N trades over three instruments and
// two accounts, eleven minutes apart, a few in every clip state, some notes, a fifth unwatched.
function seed() {
  const at = (offset) => `strftime('%Y-%m-%dT%H:%M:%S', 1717421400 + ${offset}, 'unixepoch') || '.000000000+00:00'`;
  const sql = `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${trades})
INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, pnl_points, pnl_estimated, note, clip_status, watched_at)
SELECT printf('b%06d', i), 'trade',
  CASE i % 3 WHEN 0 THEN 'MNQ 03-25' WHEN 1 THEN 'ES 03-25' ELSE 'CL 04-25' END,
  CASE i % 2 WHEN 0 THEN 'ACC-1' ELSE 'ACC-2' END,
  CASE (i / 2) % 2 WHEN 0 THEN 'long' ELSE 'short' END,
  ${at("i * 660")}, ${at("i * 660 + 30 + i % 600")},
  1 + i % 3, ((i * 7919) % 21) - 10, 0,
  CASE WHEN i % 17 = 0 THEN 'note ' || i END,
  CASE i % 50 WHEN 1 THEN 'pending' WHEN 2 THEN 'no_footage' WHEN 3 THEN 'failed' ELSE 'ready' END,
  CASE WHEN i % 5 = 0 THEN NULL ELSE ${at("i * 660 + 90 + i % 600")} END
FROM n;
COMMIT;`;
  execFileSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(data, "app.db")], { input: sql });
  const n = execFileSync("/usr/bin/sqlite3", [join(data, "app.db"), "SELECT count(*) FROM trades"], { encoding: "utf8" }).trim();
  if (Number(n) !== trades) throw new Error(`seeded ${n} trades, not ${trades}`);
}

// The page-side steps, the same expressions in both engines.
const probeJs = readFileSync(join(here, "probe.js"), "utf8");
function summaryBundle() {
  const out = join(tmp, "summary.js");
  execFileSync(join(opts.web, "node_modules", ".bin", "rolldown"), [join(opts.web, "src/library/summary/summaryCompute.ts"), "--format", "iife", "--name", "__veltoSummary", "--file", out], {
    stdio: "ignore",
  });
  return `(() => { ${readFileSync(out, "utf8")}; window.__veltoSummary = __veltoSummary; return true })()`;
}

// Resolves, once `pred` holds, with the time the frame after it was painted.
const paintedWhen = (pred) => `new Promise((done) => {
  const check = () => {
    if (!(${pred})) return false;
    requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
    return true;
  };
  if (check()) return;
  const obs = new MutationObserver(() => { if (check()) obs.disconnect(); });
  obs.observe(document.body, { childList: true, subtree: true, attributes: true });
})`;
const tabButton = (name) => `[...document.querySelectorAll("nav.nav button.nav-tab")].find((b) => b.textContent.includes(${JSON.stringify(name)}))`;

// The anchor: a plain page on the program's own origin (served by the driver, not the program)
// that asks the same bridge for the same list and renders the rows in view, 44 px each plus ten
// either side as the Library does, into a plain table. Not alike: no React, no filters, no
// columns worked out, no tags or clip badges drawn; the call, the transport (the answer's text cut
// out of its frame) and the parse are the same.
const anchorHtml = `<!doctype html><html><head><meta charset="utf-8"><title>anchor</title>
<style>body{margin:0;font:14px sans-serif}#box{height:100vh;overflow:auto}
table{border-collapse:collapse;table-layout:fixed;width:100%}td{height:43px;border-bottom:1px solid #ddd;overflow:hidden;white-space:nowrap}</style>
</head><body><div id="box"><div id="space"><table><tbody id="rows"></tbody></table></div></div></body></html>`;
const anchorStep = `(async () => {
  const filter = Object.fromEntries(["instrument", "account", "accounts", "direction", "outcome", "since_rfc3339", "until_rfc3339", "tag_id", "unwatched",
    "min_pnl_points", "max_pnl_points", "min_duration_secs", "max_duration_secs"].map((k) => [k, null]));
  const ws = new WebSocket("ws://" + location.host + "/__bridge");
  await new Promise((r, f) => { ws.onopen = r; ws.onerror = () => f("socket"); });
  document.getElementById("rows").replaceChildren();
  const t0 = performance.now();
  const frame = await new Promise((done) => {
    ws.onmessage = (e) => { if (e.data.startsWith('{"id":1,')) done(e); };
    ws.send(JSON.stringify({ id: 1, cmd: "list_trades", args: { filter, sortKey: "time", sortDir: "desc" } }));
  });
  const answered = frame.timeStamp;
  const rows = JSON.parse(frame.data.slice(frame.data.indexOf(',"result":') + 10, -1));
  const box = document.getElementById("box");
  document.getElementById("space").style.height = rows.length * 44 + "px";
  const shown = Math.min(rows.length, Math.ceil(box.clientHeight / 44) + 10);
  const body = document.getElementById("rows");
  for (let i = 0; i < shown; i++) {
    const t = rows[i];
    const tr = document.createElement("tr");
    tr.className = "anchor-row";
    for (const v of [t.entry_ts, t.instrument, t.account, t.direction, t.size_peak, t.pnl_points, t.duration_secs, t.tags.map((g) => g.name).join(", "), t.clip_status, t.note ?? ""]) {
      const td = document.createElement("td");
      td.textContent = String(v);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  const painted = await new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0)));
  ws.close();
  return { ms: painted - t0, core: answered - t0, page: painted - answered, rows: rows.length };
})()`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// CPU seconds (user and system, every thread) of a process so far; 0 once it is gone.
const ticks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(f[11]) + Number(f[12])) / ticks;
  } catch {
    return 0;
  }
}
// Each running process's children, by parent.
function childrenByParent() {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      /* gone */
    }
  }
  return children;
}

// CPU seconds so far of `root` and every process under it (the program and its web processes).
function treeCpuSeconds(root) {
  const children = childrenByParent();
  const all = [root];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
}

// Until the program and its web processes took under a tenth of a core for two seconds running
// (a minute at most).
async function programQuiet() {
  for (let quiet = 0, tries = 0; quiet < 2 && tries < 60; tries++) {
    const before = treeCpuSeconds(app.pid);
    await alive(sleep(1000));
    quiet = treeCpuSeconds(app.pid) - before < 0.1 ? quiet + 1 : 0;
  }
}

// Chromium's processes under `root` by their process type ("browser" for the first).
function chromiumProcesses(root) {
  const children = childrenByParent();
  const out = [];
  const walk = (pid) => {
    let type = "browser";
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);  // its title may be rewritten
      if (!cmd[0].includes("chromium")) type = null;
      const t = cmd.find((a) => a.startsWith("--type="));
      if (t) type = t.slice(7);
      const sub = cmd.find((a) => a.startsWith("--utility-sub-type="));
      if (sub) type = sub.slice(19).split(".").pop();
    } catch {
      return;
    }
    if (type !== null) out.push({ pid, type });
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

const steps = {
  // Leaving the Library unmounts it; coming back lists the trades afresh.
  leave: `(async () => {
    ${tabButton("Timeline")}.click();
    await new Promise((r) => setTimeout(r, 1500));
    return true;
  })()`,
  reopen: `(async () => {
    const t0 = performance.now();
    ${tabButton("Library")}.click();
    const painted = await ${paintedWhen('document.querySelector("tr.lib-row")')};
    // On the test bridge's socket: when the list was asked for, when its answer came and how big
    // it was, and how many list reads the mount sent (the core answers one call at a time).
    await new Promise((r) => setTimeout(r, 1000));
    const reads = (window.__veltoProbe.answers ?? []).filter((a) => a.cmd === "list_trades" && a.sent >= t0);
    const out = { ms: painted - t0 };
    if (reads.length > 0) {
      const first = reads[0];
      Object.assign(out, { sent: first.sent - t0, core: first.answered - first.sent, page: painted - first.answered, bytes: first.bytes, reads: reads.length });
    }
    return out;
  })()`,
  // Commits while the list refreshes on its own with nothing changed.
  idleStart: `(() => { const p = window.__veltoProbe; p.commits = 0; p.rendered = []; p.trace = true; return window.__veltoProbe.calls.list_trades ?? 0 })()`,
  idleEnd: `(() => { const p = window.__veltoProbe; p.trace = false; return [p.commits, p.calls.list_trades ?? 0, p.rendered] })()`,
  // A filter change: longs only, until no short is listed any more.
  filter: `(async () => {
    const p = window.__veltoProbe;
    const select = document.querySelector('select[aria-label="Filter by direction"]');
    const setValue = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
    const shorts = () => [...document.querySelectorAll("tr.lib-row")].filter((r) => /\\bshort\\b/.test(r.getAttribute("aria-label") ?? "")).length;
    if (shorts() === 0) throw new Error("no short listed before the change");
    p.commits = 0;
    const t0 = performance.now();
    setValue.call(select, "long");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    const painted = await ${paintedWhen('document.querySelector("tr.lib-row") && [...document.querySelectorAll("tr.lib-row")].every((r) => !/\\bshort\\b/.test(r.getAttribute("aria-label") ?? ""))')};
    const commits = p.commits;
    setValue.call(select, "");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return { ms: painted - t0, commits };
  })()`,
  // The four summary computations over the rows the core lists for the page's own filter.
  summary: `(async () => {
    const p = window.__veltoProbe;
    const filter = Object.fromEntries(["instrument", "account", "accounts", "direction", "outcome", "since_rfc3339", "until_rfc3339", "tag_id", "unwatched",
      "min_pnl_points", "max_pnl_points", "min_duration_secs", "max_duration_secs"].map((k) => [k, null]));
    const call = { cmd: "list_trades", args: { filter, sortKey: "time", sortDir: "desc" } };
    let rows;
    if (p.post) {
      const answer = await p.post(call);
      rows = JSON.parse(typeof answer === "string" ? answer : JSON.stringify(answer));
    } else {
      rows = await new Promise((done, fail) => {
        const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/__bridge");
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, ...call }));
        ws.onmessage = (e) => { const f = JSON.parse(e.data); if (f.id === 1) { ws.close(); f.error ? fail(f.error) : done(f.result); } };
        ws.onerror = () => fail("socket");
      });
    }
    const S = window.__veltoSummary;
    const parts = {
      bucketByDay: () => S.bucketByDay(rows),
      bucketBySession: () => S.bucketBySession(rows),
      bucketByWeekday: () => S.bucketByWeekday(rows),
      scorecardBySymbol: () => S.scorecardBySymbol(rows),
    };
    parts.all = () => { for (const k of ["bucketByDay", "bucketBySession", "bucketByWeekday", "scorecardBySymbol"]) parts[k](); };
    // Per call: the median of five runs, each as many calls as fill 100 ms (the clock's grain
    // is coarse in some engines).
    const out = { rows: rows.length };
    for (const [name, fn] of Object.entries(parts)) {
      fn();
      const runs = [];
      for (let r = 0; r < 5; r++) {
        let n = 0;
        const t0 = performance.now();
        let t = t0;
        while (t - t0 < 100 || n === 0) { fn(); n++; t = performance.now(); }
        runs.push((t - t0) / n);
      }
      runs.sort((a, b) => a - b);
      out[name] = runs[2];
    }
    return out;
  })()`,
};

// Page script in the WebKit view: a file in, its answer out.
let scriptRun = 0;
async function webkitEval(script, ms = 180000) {
  const name = String(++scriptRun).padStart(6, "0");
  writeFileSync(join(scriptsDir, `${name}.tmp`), script);
  renameSync(join(scriptsDir, `${name}.tmp`), join(scriptsDir, `${name}.js`));
  const out = join(scriptsDir, `${name}.out`);
  await until(`the answer to page script ${name}`, () => existsSync(out), ms);
  const text = readFileSync(out, "utf8");
  if (!text.startsWith("ok ")) throw new Error(`page script ${name}: ${text}`);
  return JSON.parse(text.slice(3));
}

// Where the fresh load's time to the list's paint went, on the test bridge's socket (Chromium):
// the page's start to the list's call (fresh_list_sent_ms, after fresh_calls_before_list other
// calls), the call to its answer frame's arrival (fresh_list_answer_ms), within it the core's
// time from the call's arrival to its answer, queued behind the calls before it and built
// (fresh_list_core_ms), and the bridge's write of the frame (fresh_list_write_ms); then the
// page's parse of the answer (fresh_list_parse_ms, fresh_list_parses parses of a megabyte or
// more) and the rest to the paint, React's first render (fresh_list_render_ms).
// fresh_list_reads counts the list calls sent before the paint.
async function freshSplit(evaluate, painted) {
  const seen = await evaluate("(() => { const p = window.__veltoProbe; return { answers: p.answers ?? [], parses: p.parses ?? [] } })()");
  const calls = seen.answers.filter((a) => a.sent < painted);
  const list = calls.find((a) => a.cmd === "list_trades");
  if (!list) return {};
  const parses = seen.parses.filter((p) => p.at >= list.answered && p.at < painted);
  const parseMs = parses.reduce((sum, p) => sum + p.ms, 0);
  const log = logs();
  const core = /list_trades answered (\d+) ms after it came/.exec(log);
  const write = /frame of \d+ bytes written in (\d+) ms/.exec(log);
  return {
    fresh_calls_before_list: calls.indexOf(list),
    fresh_list_reads: calls.filter((a) => a.cmd === "list_trades").length,
    fresh_list_sent_ms: list.sent,
    fresh_list_answer_ms: list.answered - list.sent,
    ...(core ? { fresh_list_core_ms: Number(core[1]) } : {}),
    ...(write ? { fresh_list_write_ms: Number(write[1]) } : {}),
    fresh_list_bytes: list.bytes,
    fresh_list_parse_ms: parseMs,
    fresh_list_parses: parses.length,
    fresh_list_render_ms: painted - list.answered - parseMs,
  };
}

// `listReads()` counts the list reads the page has sent.
async function measure(evaluate, listReads) {
  const f = {};
  await until("the first rows", async () => (await evaluate("window.__veltoProbe?.marks.list ?? null")) !== null, 30000).catch(async (e) => {
    console.error(JSON.stringify(await evaluate("[window.__veltoProbe, document.body.innerText.slice(0, 300)]")));
    throw e;
  });
  const probe = await evaluate("(() => { const p = window.__veltoProbe; return { marks: p.marks, paint: performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]), origin: performance.timeOrigin } })()");
  f.load_to_list_painted_ms = probe.marks.list;
  f.load_to_frame_painted_ms = probe.marks.frame;
  for (const [name, at] of probe.paint) f[`load_to_${name.replaceAll("-", "_")}_ms`] = at;
  f.origin = probe.origin;
  Object.assign(f, await freshSplit(evaluate, probe.marks.list));
  await evaluate(steps.leave);
  const remount = await evaluate(steps.reopen);
  f.list_remount_painted_ms = remount.ms;
  if (remount.bytes !== undefined) {
    // From the click to the list's call, the call to its answer frame, the answer to the paint.
    f.list_remount_sent_ms = remount.sent;
    f.list_remount_answer_ms = remount.core;
    f.list_remount_page_ms = remount.page;
    f.list_answer_bytes = remount.bytes;
    f.list_remount_reads = remount.reads;
  }
  // Two refreshes (4 s apart) with nothing changed, each answered.
  await sleep(1000);
  await evaluate(steps.idleStart);
  const reads = await listReads(evaluate);
  await sleep(9000);
  const [commits, , rendered] = await evaluate(steps.idleEnd);
  f.idle_commits = commits;
  // What rendered in them, for a look by hand (not a figure).
  if (commits > 0) console.error(`idle commits rendered: ${JSON.stringify(rendered)}`);
  f.idle_refreshes = (await listReads(evaluate)) - reads;
  const filter = await evaluate(steps.filter);
  f.filter_painted_ms = filter.ms;
  f.filter_commits = filter.commits;
  await evaluate(summaryBundle());
  const summary = await evaluate(steps.summary);
  f.summary_rows = summary.rows;
  for (const k of ["bucketByDay", "bucketBySession", "bucketByWeekday", "scorecardBySymbol", "all"]) f[`summary_${k}_ms`] = summary[k];
  return f;
}

// A CPU profile of the page's main thread over one more reopening of the Library, written to
// --profile DIR with the self time per function (the page's bundle as built: minified unless
// built otherwise); "(idle)" is the wait for the core, "(program)" style, layout and paint.
async function profileRemount(cdp, evaluate) {
  mkdirSync(opts.profile, { recursive: true });
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 50 });
  await evaluate(steps.leave);
  await cdp.send("Profiler.start");
  const remount = await evaluate(steps.reopen);
  const { profile } = await cdp.send("Profiler.stop");
  const file = join(opts.profile, `remount-${trades}.cpuprofile`);
  writeFileSync(file, JSON.stringify(profile));
  console.error(`profile ${file}: reopened in ${remount.ms.toFixed(1)} ms ${JSON.stringify(remount)}; self ms by function to the paint:`);
  // The samples up to the paint (the profile starts a moment before the click).
  printSelf(profile, profile.startTime + remount.ms * 1000);
}

// The self time per function of a CPU profile up to `until` (its clock), top 40 on stderr.
function printSelf(profile, until) {
  const byNode = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let at = profile.startTime;
  profile.samples.forEach((id, i) => {
    at += profile.timeDeltas[i] ?? 0;
    if (at > until) return;
    const { callFrame: c } = byNode.get(id);
    const name = `${c.functionName || "(anonymous)"} ${c.url.split("/").pop()}:${c.lineNumber + 1}:${c.columnNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  });
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 40);
  for (const [name, ms] of top) console.error(`  ${ms.toFixed(2).padStart(9)}  ${name}`);
}

// A trace of the renderer over one more reopening, with the main thread's time to the paint per
// top-level task kind, and within tasks per event, on stderr.
async function traceRemount(browser, page, evaluate) {
  const file = join(opts.profile, `remount-${trades}.trace.json`);
  await evaluate(steps.leave);
  await browser.startTracing(page, { path: file, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "blink", "toplevel"] });
  const mark = await evaluate("performance.now()");
  const remount = await evaluate(steps.reopen);
  await browser.stopTracing();
  const events = JSON.parse(readFileSync(file, "utf8")).traceEvents;
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X");
  // The page's clock from a timestamp of its own: the evaluate before the reopening.
  const first = mine.find((e) => e.name === "TimerFire" || e.name === "FunctionCall" || e.name === "v8.run");
  const start = (first?.ts ?? mine[0].ts) + 0;
  const end = start + (remount.ms + 20) * 1000;
  const spans = new Map();
  for (const e of mine) {
    if (e.ts < start || e.ts > end || !e.dur) continue;
    spans.set(e.name, (spans.get(e.name) ?? { ms: 0, n: 0 }));
    const s = spans.get(e.name);
    s.ms += e.dur / 1000;
    s.n++;
  }
  console.error(`trace ${file}: reopened in ${remount.ms.toFixed(1)} ms (mark ${mark.toFixed(1)}); main-thread events (inclusive ms, count):`);
  for (const [name, s] of [...spans].sort((a, b) => b[1].ms - a[1].ms).slice(0, 40)) console.error(`  ${s.ms.toFixed(2).padStart(9)} ${String(s.n).padStart(6)}  ${name}`);
}

// The whole display into a PNG.
function grab(file) {
  mkdirSync(opts.shots, { recursive: true });
  execFileSync("/usr/bin/ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i", `${process.env.DISPLAY}+0,0`, "-frames:v", "1", join(opts.shots, file)]);
}

async function webkitShots(evaluate) {
  const click = (selector, text) => evaluate(`(() => { const b = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.includes(${JSON.stringify(text)})); b?.click(); return !!b })()`);
  await click("button", "Got it");
  await sleep(1000);
  grab(`webkit-library-trades-${trades}.png`);
  if (await click("button", "More filters")) {
    await sleep(800);
    grab(`webkit-library-filters-${trades}.png`);
    await click("button", "More filters");
  }
  if (await evaluate(`(() => { const b = document.querySelector('button[aria-label="Filter by date range"]'); b?.click(); return !!b })()`)) {
    await sleep(800);
    grab(`webkit-library-calendar-${trades}.png`);
    await click('button[aria-label="Filter by date range"]', "");
  }
  // The Summary mode with its calendar of days.
  if (await click("button", "Summary")) {
    await until("the summary calendar", () => evaluate(`!!document.querySelector('section.sum-cal')`), 60000).catch(() => {});
    await sleep(1500);
    grab(`webkit-library-summary-${trades}.png`);
  }
}

let xvfb = null;
let browser = null;
let status = 0;
try {
  xvfb = await ownDisplay();
  // A first start makes the journal; the trades go in while the program is down.
  startApp({});
  await until("the first page load", () => count(logs(), "page: loaded") > 0, 120000);
  await stopApp();
  seed();

  if (engine === "webkit") {
    const probeFile = join(tmp, "probe.js");
    writeFileSync(probeFile, probeJs);
    const spawnedAt = performance.timeOrigin + performance.now();
    startApp({ VELTO_TEST_PAGE_SCRIPTS: scriptsDir, VELTO_TEST_PAGE_INIT_SCRIPT: probeFile });
    const f = await measure((script) => alive(webkitEval(script)), async () => count(logs(), "command: list_trades"));
    // The page's time origin and this process's clock are both the wall clock.
    f.launch_to_frame_painted_ms = f.origin + f.load_to_frame_painted_ms - spawnedAt;
    f.launch_to_list_painted_ms = f.origin + f.load_to_list_painted_ms - spawnedAt;
    if (f.load_to_first_contentful_paint_ms !== undefined) f.launch_to_first_contentful_paint_ms = f.origin + f.load_to_first_contentful_paint_ms - spawnedAt;
    delete f.origin;
    if (opts.shots) await webkitShots(webkitEval);
    console.log(`FIGURES ${JSON.stringify(f)}`);
  } else {
    const require = createRequire(join(resolve(opts.web), "package.json"));
    const { chromium } = require("playwright-core");
    rmSync(join(data, "test-bridge.json"), { force: true });
    // The bridge logs the times of its long answers at debug level (freshSplit reads them).
    startApp({ VELTO_TEST_BRIDGE: "1", VELTO_LOG: "info,qz_core=debug,app=debug,shell::test_bridge=debug", VELTO_TEST_PAGE_SCRIPTS: scriptsDir });
    const stateFile = join(data, "test-bridge.json");
    await until("test-bridge.json", () => existsSync(stateFile) && statSync(stateFile).size > 0);
    const { port, token } = JSON.parse(readFileSync(stateFile, "utf8"));
    // The anchor's page comes from the driver, not from a loopback address: without the flag
    // Chromium would keep it from the loopback bridge.
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-features=LocalNetworkAccessChecks"] });
    const context = await browser.newContext({ locale: "en-US", timezoneId: "America/New_York", viewport: { width: 1600, height: 1000 } });
    await context.addInitScript({ content: probeJs });
    // The program's own window lists the same trades at its start; Chromium's page is loaded once
    // that is done, the window has left the Library (its refreshes would build the list again) and
    // the program is quiet, so the two do not share the two cores. A write to the journal then
    // puts the kept answer out of date: the page's list is built afresh (fresh_list_core_ms).
    await until("the own window's list", () => count(logs(), "command: list_trades") > 0, 120000);
    await alive(webkitEval(steps.leave));
    await programQuiet();
    // A note changed and changed back: the trades stay as seeded.
    execFileSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(data, "app.db"), "UPDATE trades SET note = 'x' WHERE id = 'b000000'; UPDATE trades SET note = 'note 0' WHERE id = 'b000000';"]);
    const page = await context.newPage();
    // With --profile, also a CPU profile of the fresh load up to the list's paint.
    const loadCdp = opts.profile ? await context.newCDPSession(page) : null;
    if (loadCdp) {
      await loadCdp.send("Profiler.enable");
      await loadCdp.send("Profiler.setSamplingInterval", { interval: 100 });
      await loadCdp.send("Profiler.start");
    }
    await page.goto(`http://127.0.0.1:${port}/?t=${token}`);
    const evaluate = (script) => alive(page.evaluate(script));
    if (loadCdp) {
      await until("the first rows", async () => (await evaluate("window.__veltoProbe?.marks.list ?? null")) !== null, 30000);
      const { profile } = await loadCdp.send("Profiler.stop");
      mkdirSync(opts.profile, { recursive: true });
      const file = join(opts.profile, `load-${trades}.cpuprofile`);
      writeFileSync(file, JSON.stringify(profile));
      const painted = await evaluate("performance.timeOrigin + window.__veltoProbe.marks.list");
      const origin = await evaluate("performance.timeOrigin");
      console.error(`profile ${file}: the fresh load; self ms by function to the list's paint at ${(painted - origin).toFixed(0)} ms:`);
      // The profile's clock is the monotonic one in microseconds; the page's end sample is near the paint.
      printSelf(profile, profile.endTime);
    }
    const f = await measure(evaluate, (e) => e("window.__veltoProbe.calls.list_trades ?? 0"));
    delete f.origin;
    // The own window back on the Library, as the program starts, for the rest.
    await alive(webkitEval(`(() => { ${tabButton("Library")}.click(); return true })()`));
    await programQuiet();
    // Three more reopenings, each beside the anchor on a page of its own, in turns.
    const anchor = await context.newPage();
    await anchor.route("**/__anchor", (route) => route.fulfill({ status: 200, contentType: "text/html", body: anchorHtml }));
    await anchor.goto(`http://127.0.0.1:${port}/__anchor`);
    const reopened = [f.list_remount_painted_ms];
    const anchored = [];
    for (let round = 0; round < 3; round++) {
      anchored.push(await alive(anchor.evaluate(anchorStep)));
      await evaluate(steps.leave);
      reopened.push((await evaluate(steps.reopen)).ms);
    }
    await anchor.close();
    f.list_remount_painted_ms = median(reopened);
    f.anchor_painted_ms = median(anchored.map((a) => a.ms));
    f.anchor_answer_ms = median(anchored.map((a) => a.core));
    f.anchor_page_ms = median(anchored.map((a) => a.page));
    f.remount_over_anchor = f.list_remount_painted_ms / f.anchor_painted_ms;
    // The Library left alone (it refreshes every 4 s with nothing changed): the CPU the core and
    // the page's processes take over the period, in percent of one core.
    const idleSecs = Number(opts["idle-secs"] ?? 60);
    if (idleSecs > 0) {
      await sleep(5000);
      const procs = chromiumProcesses(process.pid);
      const before = procs.map((p) => cpuSeconds(p.pid));
      const coreBefore = cpuSeconds(app.pid);
      const reads = await evaluate("window.__veltoProbe.calls.list_trades ?? 0");
      const t0 = performance.now();
      await alive(sleep(idleSecs * 1000));
      const secs = (performance.now() - t0) / 1000;
      const share = (used) => (100 * used) / secs;
      f.idle_secs = secs;
      f.idle_list_reads = (await evaluate("window.__veltoProbe.calls.list_trades ?? 0")) - reads;
      f.idle_core_cpu_pct = share(cpuSeconds(app.pid) - coreBefore);
      const byType = {};
      procs.forEach((p, i) => (byType[p.type] = (byType[p.type] ?? 0) + cpuSeconds(p.pid) - before[i]));
      for (const [type, used] of Object.entries(byType)) f[`idle_chromium_${type.replaceAll("-", "_")}_cpu_pct`] = share(used);
      f.idle_page_cpu_pct = share((byType.renderer ?? 0) + (byType["gpu-process"] ?? 0));
    }
    if (opts.profile) {
      await profileRemount(await context.newCDPSession(page), (script) => alive(page.evaluate(script)));
      await traceRemount(browser, page, (script) => alive(page.evaluate(script)));
    }
    console.log(`FIGURES ${JSON.stringify(f)}`);
  }
} catch (e) {
  console.error(`page_driver: ${e?.stack ?? e}`);
  console.error(logs().split("\n").filter((l) => !l.includes(" DEBUG ")).slice(-40).join("\n"));
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopApp();
  if (xvfb) xvfb.kill("SIGTERM");
  rmSync(tmp, { recursive: true, force: true });
}
process.exit(status);
