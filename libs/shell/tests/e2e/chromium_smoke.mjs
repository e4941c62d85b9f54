// Headless Chromium drives the shell demo through the test bridge, as the page tests drive the
// program: sign in with the token, see the frame, choose a tab with the keyboard, and read the
// calls the page sends on the bridge's socket.
//   node chromium_smoke.mjs SHELL_DEMO WEB_DIR SHOT_DIR
// Exit 77 (skipped) without the display of the test services, Chromium or playwright-core.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [demo, webDir, shotDir] = process.argv.slice(2);
const chromiumPath = "/usr/bin/chromium";
const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
if (process.env.VELTO_TEST_SERVICES !== "1") skip("needs VELTO_TEST_SERVICES");
if (!existsSync(chromiumPath)) skip(`no ${chromiumPath}`);
const require = createRequire(join(resolve(webDir), "package.json"));
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch {
  skip("playwright-core is not installed in web/node_modules");
}

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures.push(what);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const tmp = mkdtempSync(join(tmpdir(), "velto-smoke-"));
const dataDir = join(tmp, "Velto");
const opened = join(tmp, "opened-urls");
mkdirSync(dataDir, { recursive: true });
// A tray host on the session bus, as a desktop has.
const trayItems = join(tmp, "tray-items");
const watcher = spawn("/usr/bin/python3", [join(import.meta.dirname, "..", "support", "fake_sni_watcher.py"), trayItems], {
  stdio: "inherit",
});
await until("the tray host", () => existsSync(`${trayItems}.ready`));
const lines = [];
const app = spawn(demo, ["--data-dir", dataDir, "--app-id", `velto-smoke-${process.pid}`, "--hotkey", "CmdOrCtrl+Alt+Shift+J"], {
  env: { ...process.env, VELTO_TEST_BRIDGE: "1", VELTO_TEST_OPENED_URLS: opened },
  stdio: ["pipe", "pipe", "inherit"],
});
let pending = "";
app.stdout.on("data", (chunk) => {
  pending += chunk.toString();
  const parts = pending.split("\n");
  pending = parts.pop();
  lines.push(...parts);
});

let browser;
try {
  const stateFile = join(dataDir, "test-bridge.json");
  await until("test-bridge.json", () => existsSync(stateFile) && statSync(stateFile).size > 0);
  check((statSync(stateFile).mode & 0o777) === 0o600, "test-bridge.json is private (0600)");
  const { port, token } = JSON.parse(readFileSync(stateFile, "utf8"));
  const origin = `http://127.0.0.1:${port}`;

  // Without the cookie nothing is served.
  const bare = await fetch(`${origin}/`, { redirect: "manual" });
  check(bare.status === 403, `a request without the cookie is refused (${bare.status})`);
  const wrong = await fetch(`${origin}/?t=${"0".repeat(64)}`, { redirect: "manual" });
  check(wrong.status === 403 && !wrong.headers.get("set-cookie"), "a wrong token gets no cookie");

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ locale: "en-US", timezoneId: "America/New_York", viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  const sent = [];
  const received = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => sent.push(String(f.payload)));
    ws.on("framereceived", (f) => received.push(String(f.payload)));
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  await page.goto(`${origin}/?t=${token}`);
  check(new URL(page.url()).pathname === "/", "signing in lands on /");
  const cookies = await context.cookies();
  const cookie = cookies.find((c) => c.name === "velto_bridge");
  check(cookie?.httpOnly === true && cookie?.sameSite === "Strict", "the bridge cookie is HttpOnly and SameSite=Strict");

  const tabs = page.locator("nav.nav button.nav-tab");
  await tabs.first().waitFor();
  const names = await tabs.allTextContents();
  check(JSON.stringify(names) === JSON.stringify(["Library", "Timeline", "Record", "Integrations", "Settings"]),
    `tabs in order: ${names.join(", ")}`);
  check((await tabs.nth(0).getAttribute("aria-current")) === "page", "Library is the current tab");
  const build = await page.evaluate(() => window.__VELTO_BUILD__);
  check(build?.mediaBase === `${origin}/asset/`, `the build script names the bridge's media base (${build?.mediaBase})`);
  check(await until("a call on the socket", () => sent.some((f) => JSON.parse(f).cmd === "pending_crash_report")),
    "the page calls the core through the socket");
  check(received.some((f) => { const m = JSON.parse(f); return "id" in m && ("result" in m || "error" in m); }),
    "the socket carries the answers");

  // Settings reached with the keyboard: focus the tab, press Enter.
  await tabs.nth(4).focus();
  await page.keyboard.press("Enter");
  await until("Settings current", async () => (await tabs.nth(4).getAttribute("aria-current")) === "page");
  check(true, "Settings became current with Tab focus and Enter");
  const tracked = await until("track_event", () =>
    sent.map((f) => JSON.parse(f)).find((m) => m.cmd === "track_event" && m.args?.event === "feature_used"));
  check(JSON.stringify(tracked.args) === JSON.stringify({ event: "feature_used", props: { feature: "settings_opened" } }),
    `choosing Settings tracks ${JSON.stringify(tracked.args)}`);
  check(await until("the core saw it", () => lines.some((l) => l.startsWith("command track_event") && l.includes("settings_opened"))),
    "the call reached the program's command handler");

  // An event from the program reaches the page on the socket.
  app.stdin.write('emit vx:integrations-tab-requested null\n');
  check(await until("the event frame", () => received.some((f) => JSON.parse(f).event === "vx:integrations-tab-requested")),
    "an event from the program arrives on the socket");

  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, "chromium-smoke-settings.png") });
  check(errors.length === 0, `no page errors${errors.length ? ": " + errors.join("; ") : ""}`);
} catch (e) {
  failures.push(String(e?.stack ?? e));
  console.log(`FAILED: ${e?.stack ?? e}`);
} finally {
  if (browser) await browser.close();
  app.kill("SIGTERM");
  await Promise.race([new Promise((r) => app.once("exit", r)), sleep(5000)]);
  if (app.exitCode === null) app.kill("SIGKILL");
  watcher.kill("SIGTERM");
  rmSync(tmp, { recursive: true, force: true });
}
writeFileSync(join(shotDir, "chromium-smoke.log"), lines.join("\n") + "\n");
process.exit(failures.length ? 1 : 0);
