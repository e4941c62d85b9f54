// The frame and themes against the real core: the tabs in order and reached with the keyboard,
// the telemetry call that choosing Settings sends, a thrown error's crash record, the bridge's
// refusal without its cookie, and the stored theme across a restart of the program.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { until, walk } from "./walk.mjs";

await walk("frame", async (w) => {
  const bare = await fetch(`${w.origin}/`, { redirect: "manual" });
  w.check(bare.status === 403, `no cookie, 403 (${bare.status})`);

  const tabs = w.page.locator("nav.nav button.nav-tab");
  const names = await tabs.allTextContents();
  w.check(JSON.stringify(names) === JSON.stringify(["Library", "Timeline", "Record", "Integrations", "Settings"]),
    `tabs in order: ${names.join(", ")}`);
  w.check((await tabs.nth(0).getAttribute("aria-current")) === "page", "Library is current");

  // Tab from the first tab to Settings, Enter chooses it.
  await tabs.nth(0).focus();
  for (let i = 0; i < 4; i++) await w.page.keyboard.press("Tab");
  w.check(await tabs.nth(4).evaluate((el) => el === document.activeElement), "Tab reaches Settings");
  await w.page.keyboard.press("Enter");
  await until("Settings current", async () => (await tabs.nth(4).getAttribute("aria-current")) === "page");
  w.check((await tabs.nth(0).getAttribute("aria-current")) === null, "Library is no longer current");
  const tracked = await until("track_event", () => w.tracked("feature_used")[0]);
  w.check(JSON.stringify(tracked.args) === JSON.stringify({ event: "feature_used", props: { feature: "settings_opened" } }),
    `Settings sends ${JSON.stringify(tracked.args)}`);

  // The identify overlay page, served by the core with its policy: its inline script runs.
  const identifyCases = [
    { n: 3, query: "?n=5", want: "3" },
    { n: 0, query: "", want: "0" },
    { n: undefined, query: "?n=", want: "" },
    { n: undefined, query: "", want: "?" },
    { n: undefined, query: "?n=%3Cb%3E", want: "<b>" },
  ];
  for (const c of identifyCases) {
    const overlay = await w.context.newPage();
    if (c.n !== undefined) await overlay.addInitScript((n) => { window.__IDENTIFY_N = n; }, c.n);
    await overlay.goto(`${w.origin}/identify${c.query}`);
    const shown = await overlay.locator("#n").textContent();
    const bold = await overlay.locator("#n b").count();
    w.check(shown === c.want && bold === 0, `identify: __IDENTIFY_N ${c.n} with "${c.query}" shows ${JSON.stringify(shown)}`);
    if (c === identifyCases[0]) {
      await overlay.waitForTimeout(2700);
      w.check((await overlay.evaluate(() => document.body.style.visibility)) === "hidden", "the overlay body is hidden at 2,600 ms");
    }
    await overlay.close();
  }

  // Themes: the stored id themes the page before it renders, an unknown one becomes "velto".
  const bg = () => w.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim().toLowerCase());
  w.check((await bg()) === "#121417", `--bg in velto (${await bg()})`);
  await w.page.evaluate(() => localStorage.setItem("velto.theme", "nord"));
  await w.page.reload();
  await tabs.first().waitFor();
  w.check((await bg()) === "#2e3440", `--bg in nord (${await bg()})`);
  await w.page.evaluate(() => localStorage.setItem("velto.theme", "no-such-theme"));
  await w.page.reload();
  await tabs.first().waitFor();
  w.check((await w.page.evaluate(() => localStorage.getItem("velto.theme"))) === "velto", "an unknown theme id is rewritten to velto");
  w.check((await bg()) === "#121417", "and the page is themed velto");

  // A thrown error in the page leaves a "webview" crash record in the data folder.
  const crashDir = join(w.data, "crashes");
  const before = existsSync(crashDir) ? readdirSync(crashDir).length : 0;
  await w.page.evaluate(() => setTimeout(() => { throw new Error("walk: thrown in the page"); }, 0));
  const reported = await until("report_webview_error", () =>
    w.sent.find((m) => /webview|report/i.test(m.cmd ?? "") && JSON.stringify(m.args ?? {}).includes("walk: thrown in the page")), 10000)
    .catch(() => null);
  w.check(reported !== null, `the thrown error reaches the core (${reported?.cmd})`);
  if (reported) {
    const rec = await until("a webview crash record", () => {
      const recs = w.sql("SELECT 1").length >= 0 && existsSync(crashDir) ? readdirSync(crashDir) : [];
      return recs.length > before ? recs : null;
    }, 10000).catch(() => null);
    w.check(rec !== null, `a crash record in ${crashDir}: ${rec?.join(", ")}`);
    const body = rec ? readFileSync(join(crashDir, rec.at(-1)), "utf8") : "";
    w.check(body.includes('"webview"'), `the record's kind is "webview": ${body.slice(0, 160)}`);
  }
  w.errors = w.errors.filter((e) => !e.includes("walk: thrown in the page"));

  // After kill -9 the next start asks about it; Escape dismisses it for good.
  await w.restart({ kill: true });
  w.check(await w.seesText("Velto didn't close cleanly last time"), "the prompt after kill -9");
  await w.page.keyboard.press("Escape");
  await until("the prompt gone", async () => (await w.page.getByText("Velto didn't close cleanly last time").count()) === 0, 5000);
  w.check(true, "Escape dismisses the prompt");
  // The prompt goes at once; the dismissal is the core's answer, which a loaded machine gives later.
  await until("the dismissal sent", () => w.calls("dismiss_crash_report").length > 0, 5000).catch(() => null);
  await w.allAnswered();
  await w.restart();
  await w.page.waitForTimeout(1500);
  w.check((await w.page.getByText("Velto didn't close cleanly last time").count()) === 0, "a clean restart asks nothing");
  const asked = w.sent.filter((m) => m.cmd === "pending_crash_report").at(-1);
  // Ids start again with the restarted page: its answer is the last one with that id.
  const answer = w.received.findLast((m) => m.id === asked?.id && "result" in m);
  w.check(answer !== undefined && answer.result === null, `pending_crash_report is null after (${JSON.stringify(answer)})`);
  await w.shot("walk-frame-velto.png");

  // axe-core over the Library frame: no critical violation. The first-run usage-data notice
  // comes back at every start until "Got it"; it goes first, as the user would put it away.
  if (await w.seesText("Help us build a better Velto", 5000)) {
    await w.page.getByRole("button", { name: "Got it" }).click();
    await until("the notice gone", async () => (await w.page.getByText("Help us build a better Velto").count()) === 0, 5000);
  }
  await w.tab("Library");
  const axe = readFileSync(join(resolve(process.argv[3]), "node_modules", "axe-core", "axe.min.js"), "utf8");
  const violations = await w.page.evaluate(async (src) => {
    (0, eval)(src);
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, n: v.nodes.length }));
  }, axe);
  const critical = violations.filter((v) => v.impact === "critical");
  w.check(critical.length === 0, `axe-core: no critical violation (${JSON.stringify(violations)})`);
});
