// Updates against a fake update host: the checks (at start, on focus, every six hours, skipped
// while one runs, while an update is offered and while installing), the "Update" pill of an
// offered 0.0.62, the pill blocked while recording, a download refused for its signature
// ("Retry"), and the retry that installs over the program, which starts again.
import { existsSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startFakeUpdateHost } from "./fake-update-host.mjs";
import { until, walk } from "./walk.mjs";

const BLOCKED = "Update ready — finish recording, then install to avoid cutting off the tape";
const OFFERED = "Update available — v0.0.62 · Install & restart";
const SIX_HOURS = 21_600_000;

let host;
const marker = () => join(host.dir, "new-version-ran");

await walk(
  "updates",
  async (w) => {
    const page = w.page;
    const pill = page.locator("nav.nav button.update-pill", { hasNotText: "Update sidecar" });
    const checks = () => w.calls("plugin:updater|check").length;
    // Every check sent has its answer.
    const checksAnswered = () => {
      const ids = new Set(w.calls("plugin:updater|check").map((m) => m.id));
      return w.received.filter((m) => ids.has(m.id)).length >= ids.size;
    };
    const focus = (times = 1) =>
      page.evaluate((n) => {
        for (let i = 0; i < n; i++) window.dispatchEvent(new Event("focus"));
      }, times);
    // A frame the page sends after everything before it: a tab's list load.
    const fence = async () => {
      const before = w.sent.length;
      await w.tab("Library");
      await w.tab("Integrations");
      await until("a frame after the fence", () => w.sent.slice(before).some((m) => m.cmd !== "plugin:updater|check"));
    };

    // Nothing newer on offer: one check at start, none shown.
    await until("the start check answered", () => checks() >= 1 && checksAnswered());
    const atStart = checks();
    w.check(atStart === 1, `one check at start (${atStart})`);
    w.check((await pill.count()) === 0, "no update pill while nothing is offered");

    // Focus checks again; a focus while a check runs is skipped.
    await focus();
    await until("a check on focus", () => checks() === atStart + 1 && checksAnswered());
    w.check(true, "a focus starts a check");
    host.hold();
    // Counted from here: the program's own window checks the host too.
    const asked = host.manifestAsks();
    await focus(2);
    await until("the held check asked the host", () => host.manifestAsks() > asked);
    host.release();
    await until("the held check answered", () => checks() >= atStart + 2 && checksAnswered());
    await focus();
    await until("the next focus check", () => checks() >= atStart + 3 && checksAnswered());
    await fence();
    w.check(checks() === atStart + 3, `a focus while a check runs starts none (${checks() - atStart} after start, 3 expected)`);

    // The six-hour timer, on the page's fake clock: nothing at five hours, one at six.
    let n = checks();
    await page.clock.fastForward(5 * 3_600_000);
    await fence();
    w.check(checks() === n, `no check five hours on (${checks() - n})`);
    await page.clock.fastForward(SIX_HOURS - 5 * 3_600_000);
    await until("the six-hour check", () => checks() === n + 1 && checksAnswered());
    await fence();
    w.check(checks() === n + 1, "one check six hours on");

    // 0.0.62 offered: the next focus finds it.
    host.offer({ version: "0.0.62" });
    await focus();
    await pill.waitFor({ timeout: 15000 });
    w.check((await pill.innerText()).trim() === "Update", `the pill reads "Update" (${(await pill.innerText()).trim()})`);
    w.check((await pill.getAttribute("title")) === OFFERED, `its tooltip: "${await pill.getAttribute("title")}"`);
    await w.shot("walk-updates-pill.png");
    await page.locator("nav.nav").screenshot({ path: join(w.shotDir, "walk-updates-nav.png") });

    // While offered, neither focus nor the timer checks.
    n = checks();
    await focus(2);
    await page.clock.fastForward(SIX_HOURS);
    await fence();
    w.check(checks() === n, `no check while an update is offered (${checks() - n})`);

    // Recording: the pill is blocked and a click installs nothing.
    await w.startRecording();
    await until("the pill blocked", async () => (await pill.getAttribute("class")).includes("is-blocked"));
    w.check((await pill.getAttribute("aria-disabled")) === "true", "the blocked pill is aria-disabled");
    w.check((await pill.getAttribute("title")) === BLOCKED, `its tooltip: "${await pill.getAttribute("title")}"`);
    await page.locator("nav.nav").screenshot({ path: join(w.shotDir, "walk-updates-nav-blocked.png") });
    await pill.click({ force: true });
    await page.getByRole("button", { name: /Drop Marker/ }).click();
    w.check(await w.seesText("Marker dropped ✓", 10000), "a marker dropped after the click");
    w.check(w.calls("install_update").length === 0, "the blocked pill's click sent no install_update");
    w.check((await pill.getAttribute("title")) === BLOCKED, "and the pill is still blocked");
    await w.stopRecording();
    await until("the pill unblocked", async () => (await pill.getAttribute("title")) === OFFERED);
    w.check(true, "after the stop the pill offers the update again");

    // Every title and text the pill shows from here on.
    await page.evaluate(() => {
      window.__pill = [];
      const note = () => {
        const el = [...document.querySelectorAll("nav.nav button.update-pill")].find((b) => !b.textContent.includes("sidecar"));
        const seen = el ? `${el.title}|${el.textContent}|${el.disabled}` : "none";
        if (window.__pill.at(-1) !== seen) window.__pill.push(seen);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const seen = () => page.evaluate(() => window.__pill.map((s) => s.split("|")));
    const percents = (rows) => rows.filter(([title]) => title.startsWith("Installing… ")).map(([title, text, disabled]) => ({ title, text, disabled }));
    const rising = (rows) => {
      const ps = percents(rows).map((r) => Number(/(\d+)%$/.exec(r.title)?.[1]));
      return { ps, ok: ps.length >= 3 && ps.every((p, i) => i === 0 || p >= ps[i - 1]) && new Set(ps).size >= 3 };
    };

    // Signed over other bytes: downloaded, refused, "Retry". A focus while installing checks nothing.
    host.offer({ badSignature: true });
    n = checks();
    await pill.click();
    await until("installing", async () => (await pill.getAttribute("title"))?.startsWith("Installing… "));
    await page.locator("nav.nav").screenshot({ path: join(w.shotDir, "walk-updates-nav-installing.png") });
    await focus();
    await until("the pill's error", async () => (await pill.getAttribute("title")) === "Update failed — retry", 30000);
    w.check(true, 'the refused package: the tooltip "Update failed — retry"');
    w.check((await pill.innerText()).trim() === "Retry", `the failed pill reads "Retry" (${(await pill.innerText()).trim()})`);
    w.check(checks() === n, `no check while installing (${checks() - n})`);
    let rows = await seen();
    let r = rising(rows);
    w.check(r.ok, `"Installing… {p}%" rose: ${r.ps.join(", ")}`);
    const inst = percents(rows);
    w.check(inst.length > 0 && inst.every((x) => x.disabled === "true" && x.text === x.title.replace("Installing… ", "")), "the installing pill is disabled and shows {p}%");
    w.check(inst.at(-1)?.title === "Installing… 100%", `the download reached 100% before the refusal (${inst.at(-1)?.title})`);
    const answer = w.received.find((m) => m.id === w.calls("install_update")[0]?.id);
    w.check(JSON.stringify(answer ?? {}).includes("the update's signature does not match"), `install_update answered the refusal: ${JSON.stringify(answer)}`);
    await page.locator("nav.nav").screenshot({ path: join(w.shotDir, "walk-updates-nav-failed.png") });

    // Retry with the good package: installed over the program, which starts again in place.
    host.offer({ badSignature: false });
    const pid = w.app().pid;
    rmSync(join(w.data, "test-bridge.json"), { force: true });
    await page.evaluate(() => (window.__pill = []));
    await pill.click();
    await until("the new program ran", () => existsSync(marker()) && statSync(marker()).size > 0, 30000);
    rows = await seen();
    r = rising(rows);
    w.check(r.ok, `the retry's "Installing… {p}%" rose: ${r.ps.join(", ")}`);
    w.check(readFileSync(marker(), "utf8").trim() === String(pid), "the package ran in the program's own process");
    w.check(readFileSync(w.program).equals(host.packageBytes()), "the program file is the package now");
    const again = await w.reopen();
    w.check(w.app().exitCode === null && w.app().pid === pid, "the program runs again, the same process");
    const pill2 = again.locator("nav.nav button.update-pill", { hasNotText: "Update sidecar" });
    await pill2.waitFor({ timeout: 15000 });
    w.check((await pill2.getAttribute("title")) === OFFERED, "the started program offers 0.0.62 again (it is still 0.0.61)");
  },
  {
    copyProgram: true,
    onContext: (context) => context.clock.install(),
    async before(w) {
      host = await startFakeUpdateHost(w.tmp);
      host.dir = w.tmp;
      // The new version: a script that notes its process and starts the built program again.
      const pkg = `#!/bin/sh\necho "$$" > '${join(w.tmp, "new-version-ran")}'\nexec '${process.argv[2]}' "$@"\n`;
      host.offer({ version: "0.0.61", package: Buffer.from(pkg + "#".repeat(320 * 1024) + "\n") });
      return host.env;
    },
  },
);
