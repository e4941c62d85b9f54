// Sign-in against a stand-in for the hosted service: Google through the core's loopback
// (cancel first), then an e-mail code with its checks, where the session is stored (a keyring
// of the walk's own, unlocked, on a session bus of its own) and what local storage keeps.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startFakeSignIn } from "./fake-sign-in.mjs";
import { skip, sleep, until, walk } from "./walk.mjs";

let svc = null;
const children = [];
process.on("exit", () => children.forEach((c) => c.kill("SIGTERM")));

// A session bus and an unlocked keyring on it, their files in the walk's folder.
async function ownKeyring(tmp) {
  for (const tool of ["dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"])
    if (!existsSync(`/usr/bin/${tool}`)) skip(`no ${tool}`);
  const home = join(tmp, "home");
  mkdirSync(join(home, "run"), { recursive: true, mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(home, "run", "bus")}`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(bus);
  const address = await new Promise((resolve, reject) => {
    let text = "";
    bus.stdout.on("data", (c) => {
      text += String(c);
      if (text.includes("\n")) resolve(text.trim());
    });
    bus.once("exit", () => reject(new Error("dbus-daemon ended")));
  });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: join(home, "run"), DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], { env, stdio: ["pipe", "ignore", "inherit"] });
  children.push(keyring);
  keyring.stdin.end("pw");
  // Up once it owns its name; asked without starting one through the bus's activation, which
  // would bring a locked keyring of its own.
  await until("the keyring on the bus", () => {
    const asked = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env, encoding: "utf8" });
    return /boolean true/.test(asked.stdout ?? "");
  }, 15000);
  // secret-tool of this walk talks to the same keyring.
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  return address;
}

await walk("sign-in", async (w) => {
  const page = w.page;
  await page.getByText("Sign in to keep the tape rolling.").waitFor();
  w.check(true, "the sign-in screen shows");
  await w.shot("walk-sign-in-idle.png");

  // Google: the walk plays the browser, from the opened address to the core's loopback.
  const openedFile = join(w.tmp, "opened-urls");
  const opened = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByRole("button", { name: "Waiting for browser…" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Continue with Google" }).waitFor();
  w.check((await page.locator(".sign-in-error").count()) === 0, "Cancel returns to idle without an error");
  // The cancelled attempt still opened its address; the second attempt's is the second one.
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const authorize = await until("the provider address", () => opened()[1]);
  w.check(/redirect_to=http%3A%2F%2F127\.0\.0\.1%3A5214[123]%2Fauth%2Fcallback/.test(authorize), "the redirect is the core's loopback");
  const hop = await fetch(authorize, { redirect: "manual" });
  const callback = hop.headers.get("location");
  const answer = await fetch(callback);
  const answeredAt = Date.now();
  w.check(answer.ok, `the loopback answers the browser (${answer.status})`);
  // Read without waiting: a locator's text waits out its whole timeout for an error that never shows.
  await page.locator(".app-frame").or(page.locator(".sign-in-error")).first().waitFor();
  const shownError = page.locator(".sign-in-error");
  const googleError = (await shownError.count()) > 0 ? await shownError.first().textContent() : null;
  const signInSecs = (Date.now() - answeredAt) / 1000;
  w.check(svc.requests.some((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce"), "the code is exchanged with its verifier");
  w.check(googleError === null, `Google signs in through the loopback (${googleError ?? "no error"})`);
  const exchange = svc.requests.find((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce" && r.method === "POST");
  w.check(
    signInSecs < 10 && exchange !== undefined && exchange.at - answeredAt < 10000,
    `the app opens soon after the callback (${signInSecs.toFixed(1)} s, the exchange at ${exchange ? ((exchange.at - answeredAt) / 1000).toFixed(1) : "-"} s)`,
  );
  // Out again, for the e-mail walk: the stored session goes, and a reload finds none.
  execFileSync("sh", ["-c", "secret-tool clear service velto.desktop 2>/dev/null; true"]);
  await page.evaluate(() => window.localStorage.removeItem("velto.auth.lastActiveAt"));
  await page.reload();
  await page.getByText("Sign in to keep the tape rolling.").waitFor();

  await page.getByLabel("Email").fill("a@b");
  await page.getByRole("button", { name: "▶ Send sign-in code" }).click();
  await page.getByText("Enter a valid email address.").waitFor();
  w.check(!svc.requests.some((r) => r.path === "/auth/v1/otp"), '"a@b" sends no request');
  await w.shot("walk-sign-in-error.png");

  await page.getByLabel("Email").fill("trader@example.com");
  await page.getByLabel("Email").press("Enter");
  await page.getByText("We emailed a sign-in code to").waitFor();
  w.check(
    (await page.locator(".sign-in-note").textContent()) === "We emailed a sign-in code to trader@example.com. Enter it below.",
    "the code-sent note names the address",
  );
  w.check((await page.getByRole("button", { name: /^Resend in \d+s$/ }).count()) === 1, "resend counts down");
  const field = page.getByLabel("Sign-in code");
  await field.pressSequentially("12 34 5a");
  w.check((await field.inputValue()) === "12345", 'the code typed as "12 34 5a" keeps "12345"');
  await page.getByRole("button", { name: "Verify" }).click();
  await page.getByText("Enter the full code from your email.").waitFor();
  await w.shot("walk-sign-in-code-sent.png");

  await field.fill(svc.lastCode("trader@example.com"));
  await field.press("Enter");
  await page.locator(".app-frame").waitFor();
  w.check(true, "the fake's code signs in");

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
  w.check(names.some((n) => /sb-127-auth-token/.test(n)), 'secret-tool finds "sb-127-auth-token" under "velto.desktop"');
  const keys = await page.evaluate(() => Object.keys(window.localStorage));
  const allowed = /^(velto\.theme|velto\.auth\.lastActiveAt|velto\.audio\.volume\..+|vx\.review\.zoom\..+|vx\.review\.sideCollapsed)$/;
  w.check(keys.every((k) => allowed.test(k)), `local storage holds only permitted keys (${keys.join(", ")})`);
  w.check(keys.includes("velto.auth.lastActiveAt"), "the activity mark is kept");

  // A fresh install tells about usage data once signed in; "Got it" puts it away.
  if (await w.seesText("Help us build a better Velto", 5000)) {
    await page.getByRole("button", { name: "Got it" }).click();
    await until("the notice gone", async () => (await page.getByText("Help us build a better Velto").count()) === 0, 5000);
  }
  await page.getByRole("tab", { name: "Integrations" }).or(page.getByRole("button", { name: "Integrations" })).first().click();
  await page.getByRole("heading", { name: "Integrations" }).waitFor();
  await page.locator(".integration-card").first().waitFor();
  await sleep(500);
  await page.screenshot({ path: join(w.shotDir, "walk-sign-in-integrations.png"), fullPage: true });
  w.check((await page.getByRole("article", { name: "Tradovate" }).count()) === 1, "the Tradovate card closes the grid");
}, {
  ready: "text=Sign in to keep the tape rolling.",
  keepNotice: true,
  before: async (w) => {
    const address = await ownKeyring(w.tmp);
    svc = await startFakeSignIn();
    return {
      DBUS_SESSION_BUS_ADDRESS: address,
      VELTO_TEST_OPENED_URLS: join(w.tmp, "opened-urls"),
      VELTO_AUTH_URL: svc.url,
      VELTO_AUTH_KEY: svc.key,
      VELTO_SITE_URL: "http://127.0.0.1:9",
    };
  },
});
