// A walk through the real page: a test build of velto against the fake sign-in service, in
// headless Chromium through the test bridge. Signs in with an e-mail code, checks where the
// session went, opens Integrations, and writes screenshots to build/page-shots/.
//   unshare -n sh -c 'ip link set lo up && bash scripts/with-test-services \
//     node web/e2e/walkSignIn.mjs build/release/src/velto'
// (its own network namespace keeps the single-instance socket apart from other runs)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startFakeSignIn } from "./fakeSignIn.mjs";

const velto = resolve(process.argv[2]);
const shots = resolve(import.meta.dirname, "..", "..", "build", "page-shots");
mkdirSync(shots, { recursive: true });
const { chromium } = createRequire(join(import.meta.dirname, "..", "package.json"))("playwright-core");

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures.push(what);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const svc = await startFakeSignIn();
const tmp = mkdtempSync(join(tmpdir(), "velto-walk-"));
const dataDir = join(tmp, "Velto");
// An unlocked keyring of this walk's own on the session bus, its files in the walk's folder.
const home = join(tmp, "home");
mkdirSync(join(home, "run"), { recursive: true, mode: 0o700 });
execFileSync("sh", ["-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets"], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: join(home, "run") },
  stdio: ["ignore", "ignore", "inherit"],
});
const app = spawn(velto, [], {
  env: {
    ...process.env,
    LOCALAPPDATA: tmp,
    GDK_BACKEND: "x11",
    VELTO_TEST_BRIDGE: "1",
    VELTO_TEST_OPENED_URLS: join(tmp, "opened-urls"),
    VELTO_AUTH_URL: svc.url,
    VELTO_AUTH_KEY: svc.key,
    VELTO_SITE_URL: "http://127.0.0.1:9",
  },
  stdio: ["ignore", "ignore", "inherit"],
});

let browser;
try {
  const stateFile = join(dataDir, "test-bridge.json");
  await until("test-bridge.json", () => existsSync(stateFile) && statSync(stateFile).size > 0, 60000);
  const { port, token } = JSON.parse(readFileSync(stateFile, "utf8"));
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log("page error:", e.message));
  await page.goto(`http://127.0.0.1:${port}/?t=${token}`);

  await page.getByText("Sign in to keep the tape rolling.").waitFor();
  check(true, "the sign-in screen shows");
  await page.screenshot({ path: join(shots, "sign-in-idle.png") });

  // Google: the walk plays the browser, from the opened address to the core's loopback.
  const openedFile = join(tmp, "opened-urls");
  const opened = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByRole("button", { name: "Waiting for browser…" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  check((await page.locator(".sign-in-error").count()) === 0, "Cancel returns to idle without an error");
  // The cancelled attempt still opened its address; the second attempt's is the second one.
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const authorize = await until("the provider address", () => opened()[1]);
  check(/redirect_to=http%3A%2F%2F127\.0\.0\.1%3A5214[123]%2Fauth%2Fcallback/.test(authorize), "the redirect is the core's loopback");
  const hop = await fetch(authorize, { redirect: "manual" });
  const callback = hop.headers.get("location");
  const answer = await fetch(callback);
  check(answer.ok, `the loopback answers the browser (${answer.status})`);
  await page.locator(".app-frame").or(page.locator(".sign-in-error")).first().waitFor();
  const googleError = await page.locator(".sign-in-error").textContent().catch(() => null);
  check(svc.requests.some((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce"), "the code is exchanged with its verifier");
  check(googleError === null, `Google signs in through the loopback (${googleError ?? "no error"})`);
  // Out again, for the e-mail walk: the stored session goes, and a reload finds none.
  execFileSync("sh", ["-c", "secret-tool clear service velto.desktop 2>/dev/null; true"]);
  await page.evaluate(() => window.localStorage.removeItem("velto.auth.lastActiveAt"));
  await page.reload();
  await page.getByText("Sign in to keep the tape rolling.").waitFor();

  await page.getByLabel("Email").fill("a@b");
  await page.getByRole("button", { name: "▶ Send sign-in code" }).click();
  await page.getByText("Enter a valid email address.").waitFor();
  check(!svc.requests.some((r) => r.path === "/auth/v1/otp"), '"a@b" sends no request');
  await page.screenshot({ path: join(shots, "sign-in-error.png") });

  await page.getByLabel("Email").fill("trader@example.com");
  await page.getByLabel("Email").press("Enter");
  await page.getByText("We emailed a sign-in code to").waitFor();
  check(
    (await page.locator(".sign-in-note").textContent()) === "We emailed a sign-in code to trader@example.com. Enter it below.",
    "the code-sent note names the address",
  );
  check((await page.getByRole("button", { name: /^Resend in \d+s$/ }).count()) === 1, "resend counts down");
  const field = page.getByLabel("Sign-in code");
  await field.pressSequentially("12 34 5a");
  check((await field.inputValue()) === "12345", 'the code typed as "12 34 5a" keeps "12345"');
  await page.getByRole("button", { name: "Verify" }).click();
  await page.getByText("Enter the full code from your email.").waitFor();
  await page.screenshot({ path: join(shots, "sign-in-code-sent.png") });

  await field.fill(svc.lastCode("trader@example.com"));
  await field.press("Enter");
  await page.locator(".app-frame").waitFor();
  check(true, "the fake's code signs in");

  const stored = await until("the keyring entry", () => {
    try {
      const found = execFileSync("secret-tool", ["search", "--all", "service", "velto.desktop"], { stdio: ["ignore", "pipe", "pipe"] }).toString();
      return found.includes("sb-127-auth-token") ? found : "";
    } catch {
      return "";
    }
  });
  const names = stored.split("\n").filter((l) => /^(label|attribute\.\w+) = /.test(l));
  console.log("keyring entries:", names.join(", "));
  check(names.some((n) => /sb-127-auth-token/.test(n)), 'secret-tool finds "sb-127-auth-token" under "velto.desktop"');
  const keys = await page.evaluate(() => Object.keys(window.localStorage));
  const allowed = /^(velto\.theme|velto\.auth\.lastActiveAt|velto\.audio\.volume\..+|vx\.review\.zoom\..+|vx\.review\.sideCollapsed)$/;
  check(keys.every((k) => allowed.test(k)), `local storage holds only permitted keys (${keys.join(", ")})`);
  check(keys.includes("velto.auth.lastActiveAt"), "the activity mark is kept");

  await page.getByRole("tab", { name: "Integrations" }).or(page.getByRole("button", { name: "Integrations" })).first().click();
  await page.getByRole("heading", { name: "Integrations" }).waitFor();
  await page.locator(".integration-card").first().waitFor();
  await sleep(500);
  await page.screenshot({ path: join(shots, "integrations-grid.png"), fullPage: true });
  check((await page.getByRole("article", { name: "Tradovate" }).count()) === 1, "the Tradovate card closes the grid");
} catch (e) {
  failures.push(String(e));
  console.log("FAILED:", e);
} finally {
  if (failures.length) console.log("fake requests:", svc.requests.map((r) => `${r.method} ${r.path} ${r.query.grant_type ?? ""}`).join("; "));
  await browser?.close();
  app.kill("SIGINT");
  const ended = await Promise.race([new Promise((r) => app.once("exit", () => r(true))), sleep(10000)]);
  if (!ended) app.kill("SIGKILL");
  await svc.close();
}
if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
console.log("all passed");
