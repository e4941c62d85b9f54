// Window sources on the Record tab against the real core and recorder, with the test X client
// standing in for two application windows: both listed under "Windows", a window chip dragged
// before a monitor's and the order stored, a window destroyed while idle leaving the selection at
// the next refresh, a monitor removed with xrandr kept for one refresh and dropped at the second,
// and a recorded window destroyed and reopened: the watchdog's "reconnecting" and "reconnected";
// closed for good, the stall warning ("Critical: Source lost").
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { settingsDoc, until, walk } from "./walk.mjs";

let xc;

await walk(
  "record-windows",
  async (w) => {
    const page = w.page;
    await w.tab("Record");
    const group = (title) => page.locator(".rec-group", { has: page.locator("h2", { hasText: title }) });
    const windowRows = group("Windows").locator(".rec-row");
    const monitorRows = page.locator('[data-testid="mon-row"]');
    const windowNames = async () => (await windowRows.locator(".rec-name").allTextContents()).sort().join(", ");
    await until("both windows listed", async () => (await windowNames()) === "Chart ES, DOM NQ", 10000).catch(() => null);
    w.check((await windowNames()) === "Chart ES, DOM NQ", `the two windows under "Windows": ${await windowNames()}`);
    const chartRow = windowRows.filter({ hasText: "Chart ES" });
    const domRow = windowRows.filter({ hasText: "DOM NQ" });
    w.check((await chartRow.locator(".rec-size").textContent()) === "640×400", "with their sizes (640×400)");
    const listed = w.answers("list_windows").at(-1) ?? [];
    w.check(listed.every((i) => i.process_name === "velto-x-test-client"), `process names from /proc: ${listed.map((i) => i.process_name).join(", ")}`);

    // Monitor 1 and both windows ticked.
    await until("two monitor rows", async () => (await monitorRows.count()) === 2);
    await monitorRows.nth(0).locator('input[type="checkbox"]').check();
    await chartRow.locator('input[type="checkbox"]').check();
    await domRow.locator('input[type="checkbox"]').check();
    w.check(await w.seesText("3 sources selected", 3000), "\"3 sources selected\"");
    const chips = page.locator(".rec-chips .feed-chip");
    const chipLabels = async () => (await chips.locator(".feed-chip-label").allTextContents()).join(", ");
    const monitorName = (await monitorRows.nth(0).locator(".rec-name").textContent()) ?? "";
    await until("three chips", async () => (await chips.count()) === 3, 5000);
    // With no saved order the chips take the core's automatic order.
    const auto = (w.answers("source_order").at(-1) ?? []).map((i) => i.source_id);
    const titleOf = new Map(listed.map((i) => [`window:${i.hwnd}`, i.title]));
    const expected = auto.filter((id) => id === "monitor-1" || titleOf.has(id)).map((id) => titleOf.get(id) ?? monitorName).join(", ");
    w.check((await chipLabels()) === expected && expected.startsWith(monitorName), `chips in the core's order (${auto.join(", ")}): ${await chipLabels()}`);
    await w.shot("walk-record-windows-idle.png");

    // The "Chart ES" chip dropped on the monitor's: the window's place is stored by process and title.
    await chips.filter({ hasText: "Chart ES" }).dragTo(chips.nth(0));
    const orderCall = await until("set_source_order", () => w.calls("set_source_order").at(-1), 5000).catch(() => undefined);
    const entries = orderCall?.args?.entries ?? [];
    w.check(entries[0]?.kind === "window" && entries[0]?.process_name === "velto-x-test-client" && entries[0]?.keyword === "Chart ES" &&
      entries[1]?.kind === "monitor", `the window first in set_source_order: ${JSON.stringify(entries)}`);
    await until("the order stored", () => (settingsDoc(w).source_order ?? []).length >= 2, 5000).catch(() => null);
    const stored = settingsDoc(w).source_order ?? [];
    w.check(stored[0]?.kind === "window" && stored[0]?.keyword === "Chart ES", `the journal holds it: ${JSON.stringify(stored)}`);
    await until("chips reordered", async () => (await chipLabels()).startsWith("Chart ES, "), 5000).catch(() => null);
    w.check((await chipLabels()).startsWith(`Chart ES, ${monitorName}`), `the chips follow: ${await chipLabels()}`);

    // A window destroyed while idle leaves the selection with the next list.
    const before = w.sent.length;
    await xc.send("destroy dom");
    const next = await until("a list_windows answer", () => w.answers("list_windows", before)[0], 8000);
    w.check(!next.some((i) => i.title === "DOM NQ"), "the next list_windows lacks \"DOM NQ\"");
    w.check(await w.seesText("2 sources selected", 1000), "and the selection drops it at once: \"2 sources selected\"");
    w.check((await domRow.count()) === 0, "its row is gone");

    // A monitor removed with xrandr stays selected for one look and goes at the second.
    await monitorRows.nth(1).locator('input[type="checkbox"]').check();
    w.check(await w.seesText("3 sources selected", 3000), "monitor 2 ticked: \"3 sources selected\"");
    // Removed right after an answer, so every later answer is of a look after the removal.
    await until("list_monitors answered", () => {
      const calls = w.calls("list_monitors");
      return calls.length > 0 && w.answers("list_monitors", w.sent.indexOf(calls.at(-1))).length === 1;
    }, 8000);
    const from = w.sent.length;
    execFileSync("xrandr", ["--delmonitor", "MON-B"], { stdio: "ignore" });
    const firstLook = await until("the first look", () => w.answers("list_monitors", from)[0], 8000);
    const firstAt = Date.now();
    w.check(firstLook.length === 1, `the first look lists ${firstLook.length} monitor`);
    await until("one monitor row", async () => (await monitorRows.count()) === 1, 2000).catch(() => null);
    w.check((await monitorRows.count()) === 1, "its row is gone at the first look");
    w.check((await page.locator(".rec-status").textContent()) === "3 sources selected", `still selected: "${await page.locator(".rec-status").textContent()}"`);
    w.check((await chips.count()) === 3, "its chip stays");
    await until("the second look", () => w.answers("list_monitors", from).length >= 2, 8000);
    const gap = Date.now() - firstAt;
    w.check(await w.seesText("2 sources selected", 1000), `dropped at the second look, ${gap} ms later: "2 sources selected"`);
    w.check((await chips.count()) === 2, "its chip goes too");

    // Recording monitor 1 and "Chart ES"; the window destroyed and reopened.
    await page.locator(".rec-actions button", { hasText: "Start recording" }).click();
    await page.getByRole("button", { name: "Record anyway" }).click();
    w.check(await w.seesText("Recording started", 15000), "\"Recording started\" with a window source");
    const start = w.calls("start_recording")[0];
    const windowId = (start?.args?.sourceIds ?? []).find((id) => String(id).startsWith("window:"));
    w.check(windowId !== undefined, `start_recording names the window: ${JSON.stringify(start?.args)}`);
    const folder = windowId ? windowId.replace(":", "-") : "window-";
    const segments = () => {
      const out = [];
      const visit = (d) => {
        for (const e of (() => { try { return readdirSync(d, { withFileTypes: true }); } catch { return []; } })()) {
          const p = join(d, e.name);
          if (e.isDirectory()) visit(p);
          else if (p.includes(`/${folder}/`) && /\.mp4$/.test(e.name)) out.push(p);
        }
      };
      visit(w.data);
      return out;
    };
    await until("a window segment", () => segments().length > 0, 15000).catch(() => null);
    w.check(segments().length > 0, `segments in ${folder}/: ${segments().map((p) => p.slice(w.data.length)).slice(0, 2).join(", ")}`);
    await w.shot("walk-record-windows-recording.png");

    await xc.send("destroy chart");
    w.check(await w.seesText("Reconnecting to Chart ES…", 15000), "the toast \"Reconnecting to Chart ES…\"");
    const chartChip = chips.filter({ hasText: "Chart ES" });
    w.check((await chartChip.locator(".feed-chip-suffix").textContent().catch(() => null)) === " · reconnecting…", "the chip reads \" · reconnecting…\"");
    const pill = page.locator("nav.nav .nav-sources");
    w.check((await pill.innerText()).includes("· reconnecting…"), `the source pill: "${await pill.innerText()}"`);
    w.check(await page.locator("nav.nav .rec-label").textContent() !== "Idle", "still recording meanwhile");
    await w.shot("walk-record-windows-reconnecting.png");

    await xc.send("open chart2 640x400+100+100 title=Chart ES");
    await xc.send("animate chart2");
    w.check(await w.seesText("Reconnected to Chart ES", 15000), "reopened: \"Reconnected to Chart ES\"");
    w.check(w.logs().includes("re-hook: reconnected window"), "by the watchdog's re-hook");
    await until("the suffix gone", async () => (await chartChip.locator(".feed-chip-suffix").count()) === 0, 3000).catch(() => null);
    w.check((await chartChip.locator(".feed-chip-suffix").count()) === 0, "the chip loses its suffix");

    // Closed for good: its footage stops, and once its index is older than the stall limit
    // (3 segments of 4 s + 4 s) on two watchdog cycles in a row, the stall warning comes.
    const banner = page.locator(".degraded-banner[role=alert]");
    await xc.send("destroy chart2");
    const closed = Date.now();
    // The first toast may still show: the chip tells.
    await until("reconnecting again", async () => (await chartChip.locator(".feed-chip-suffix").count()) === 1, 10000).catch(() => null);
    w.check((await chartChip.locator(".feed-chip-suffix").count()) === 1, "closed again: the chip reads \" · reconnecting…\" again");
    const STALL_BOUND_MS = (3 * 4 + 4) * 1000 + 4000 + 2 * 2000 + 2000;
    await until("the stall warning", async () => (await banner.count()) === 1, STALL_BOUND_MS - (Date.now() - closed)).catch(() => null);
    const title = (await banner.count()) === 1 ? await banner.locator(".degraded-banner-title").textContent() : "none";
    w.check(title === "Critical: Source lost", `after ${((Date.now() - closed) / 1000).toFixed(1)} s the banner "${title}"`);
    const detail = (await banner.count()) === 1 ? await banner.locator(".degraded-banner-detail").textContent() : "";
    w.check(detail?.startsWith("Recording may have stopped — no footage has been written recently."), `detail "${detail}"`);
    const badge = page.locator("nav.nav .rec[role=status]");
    w.check((await badge.locator(".rec-label").textContent()) === "Source lost" && /rec--crit/.test((await badge.getAttribute("class")) ?? ""),
      `badge "${await badge.locator(".rec-label").textContent()}" (${await badge.getAttribute("class")})`);
    await w.shot("walk-record-windows-stalled.png");

    await w.stopRecording();
  },
  {
    before: async (w) => {
      xc = w.xclient();
      await xc.send("open chart 640x400+100+100 title=Chart ES");
      await xc.send("animate chart");
      await xc.send("open dom 480x360+900+100 title=DOM NQ");
      await xc.send("animate dom");
      return {};
    },
  },
);
