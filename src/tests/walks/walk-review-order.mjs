// The Review's feed order, zoom and baselines against the real core on three RandR monitors:
// chip 1 dropped on chip 3 gives [B, C, A], kept on reopening and cleared by "Automatic order";
// a wheel step zooms a tile to "1.3×", kept after a reload, a double-click resets it; a feed of
// a monitor not connected cannot move; the baseline card marks by 1.75 times the average.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { insertClip, insertTrades, makeClips } from "./seed.mjs";
import { settingsDoc, sleep, until, walk } from "./walk.mjs";

const at = (d, h) => Date.UTC(2025, 2, d, h + 4, 0);
// Size and heat beside the account's averages (the trade itself counted): ×1 against ×0.5 and
// −10 against −5 are marked; ×7 against ×4 (exactly 1.75 times) and −8 against −5 are not.
// Sizes are whole contracts, as the core keeps them.
const trades = [
  { id: "o1", instrument: "NQ 03-25", account: "ACC-M", direction: "long", entry: at(10, 10), exit: at(10, 10) + 4000, pnl: 2, size: 1, mae: -10 },
  { id: "o2", instrument: "NQ 03-25", account: "ACC-M", direction: "long", entry: at(3, 10), exit: at(3, 10) + 60000, pnl: 1, size: 0, mae: -5, status: "no_footage" },
  { id: "o3", instrument: "NQ 03-25", account: "ACC-M", direction: "long", entry: at(4, 10), exit: at(4, 10) + 60000, pnl: 1, size: 0, mae: 0, status: "no_footage" },
  { id: "o4", instrument: "NQ 03-25", account: "ACC-M", direction: "long", entry: at(7, 10), exit: at(7, 10) + 60000, pnl: 1, size: 1, mae: -5, status: "no_footage" },
  { id: "n1", instrument: "NQ 03-25", account: "ACC-N", direction: "short", entry: at(11, 11), exit: at(11, 11) + 4000, pnl: -1, size: 7, mae: -8 },
  { id: "n2", instrument: "NQ 03-25", account: "ACC-N", direction: "long", entry: at(5, 10), exit: at(5, 10) + 60000, pnl: 1, size: 1, mae: -5, status: "no_footage" },
  { id: "n3", instrument: "NQ 03-25", account: "ACC-N", direction: "long", entry: at(6, 10), exit: at(6, 10) + 60000, pnl: 1, size: 4, mae: -2, status: "no_footage" },
];

// The shell tests' FileManager1 stand-in on the session bus: one line per call into `out`.
const fakeFileManager = join(dirname(fileURLToPath(import.meta.url)), "../../../libs/shell/tests/support/fake_file_manager.py");
const haveGi = () => spawnSync("/usr/bin/python3", ["-c", "import gi"]).status === 0;

const savedOrder = (w) => (settingsDoc(w).source_order ?? []).map((e) => (e.device_path ?? "").replace(/^randr-monitor:/, ""));

await walk(
  "review-order",
  async (w) => {
    let page = w.page;
    insertTrades(w, trades);
    w.sql(trades.map((t) => `UPDATE trades SET mae_points = ${t.mae} WHERE id = '${t.id}';`).join(" "));
    const dir = join(w.data, "clips");
    const files = await makeClips([
      ...["monitor-1", "monitor-2", "monitor-3"].map((s) => [join(dir, "o1", `${s}.mp4`), { secs: 4 }]),
      [join(dir, "n1", "monitor-1.mp4"), { secs: 4 }],
      [join(dir, "n1", "monitor-4.mp4"), { secs: 4 }],
    ]);
    ["A", "B", "C"].forEach((name, i) =>
      insertClip(w, { tradeId: "o1", sourceId: `monitor-${i + 1}`, path: files[i], start: trades[0].entry, end: trades[0].exit, label: `Screen ${name}`, footageStart: trades[0].entry }));
    insertClip(w, { tradeId: "n1", sourceId: "monitor-1", path: files[3], start: trades[4].entry, end: trades[4].exit, label: "Screen A", footageStart: trades[4].entry });
    insertClip(w, { tradeId: "n1", sourceId: "monitor-4", path: files[4], start: trades[4].entry, end: trades[4].exit, label: "Old screen", footageStart: trades[4].entry });
    await page.reload();

    const open = async (id) => {
      const label = id === "o1" ? "Open NQ long trade at 10:00:00 AM" : "Open NQ short trade at 11:00:00 AM";
      await page.getByRole("button", { name: label }).click();
      await page.locator("header.review-header").waitFor();
    };
    const back = async () => {
      await page.getByRole("button", { name: "← Library" }).click();
      await page.locator("tr.lib-row").first().waitFor();
    };
    const chips = () => page.locator(".feed-chips .feed-chip");
    const chipLabels = async () => (await chips().locator(".feed-chip-label").allTextContents()).join(",");

    await open("o1");
    await until("three chips", async () => (await chips().count()) === 3, 10000);
    w.check((await chipLabels()) === "Screen A,Screen B,Screen C", `the feeds in their automatic order: ${await chipLabels()}`);

    // Baselines of ACC-M: size and heat both beyond 1.75 times.
    const card = page.getByRole("region", { name: "Tale of the tape" });
    const stat = (label) => card.locator(".baseline-stat", { has: page.locator(".baseline-label", { hasText: label }) });
    await until("the averages", async () => (await stat("Size").innerText()).includes("vs ×"), 8000).catch(() => null);
    const size = (await stat("Size").innerText()).replace(/\s+/g, " ");
    const heat = (await stat("Heat").innerText()).replace(/\s+/g, " ");
    w.check(size.includes("×1") && size.includes("vs ×0.5") && (await stat("Size").getAttribute("class")).includes("is-marked"), `×1 against ×0.5 is marked (${size})`);
    w.check(heat.includes("-10") || heat.includes("−10"), `heat reads −10 (${heat})`);
    w.check((await stat("Heat").getAttribute("class")).includes("is-marked"), `−10 against −5 is marked (${heat})`);

    // Chip 1 dropped on chip 3.
    await chips().nth(0).dragTo(chips().nth(2));
    await until("the order saved", () => savedOrder(w).length === 3, 5000).catch(() => null);
    w.check((await chipLabels()) === "Screen B,Screen C,Screen A", `chip 1 dropped on chip 3: ${await chipLabels()}`);
    w.check(savedOrder(w).join() === "MON-B,MON-C,MON-A", `set_source_order stores ${savedOrder(w).join(", ")}`);
    const tiles = async () => (await page.locator(".feed-tile:not([hidden]) video").evaluateAll((vs) => vs.map((v) => v.getAttribute("aria-label")))).join(",");
    w.check((await tiles()) === "Screen B,Screen C,Screen A", `the tiles follow: ${await tiles()}`);
    await back();
    await open("o1");
    await until("three chips again", async () => (await chips().count()) === 3, 10000);
    await until("the saved order", async () => (await chipLabels()) === "Screen B,Screen C,Screen A", 5000).catch(() => null);
    w.check((await chipLabels()) === "Screen B,Screen C,Screen A", `held on reopening: ${await chipLabels()}`);

    // A wheel step up at the centre of a tile.
    const tile = page.locator(".feed-tile", { has: page.locator('video[aria-label="Screen C"]') });
    const box = await tile.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    const badge = tile.locator(".feed-zoom-badge");
    await until("the zoom badge", async () => (await badge.count()) === 1, 3000).catch(() => null);
    w.check((await badge.count()) === 1 && (await badge.innerText()) === "1.3×", `a wheel step shows "${(await badge.count()) ? await badge.innerText() : "nothing"}"`);
    const kept = await page.evaluate(() => localStorage.getItem("vx.review.zoom.monitor-3"));
    w.check(kept !== null && JSON.parse(kept).scale === 1.25, `stored for its source (${kept})`);
    await page.reload();
    await page.locator("tr.lib-row").first().waitFor();
    await open("o1");
    const badge2 = page.locator(".feed-tile", { has: page.locator('video[aria-label="Screen C"]') }).locator(".feed-zoom-badge");
    await until("the zoom kept", async () => (await badge2.count()) === 1, 5000).catch(() => null);
    w.check((await badge2.count()) === 1 && (await badge2.innerText()) === "1.3×", "the zoom is kept after a reload");
    await page.locator(".feed-tile", { has: page.locator('video[aria-label="Screen C"]') }).dblclick();
    await until("reset", async () => (await badge2.count()) === 0, 3000).catch(() => null);
    w.check((await badge2.count()) === 0, "a double-click resets it");
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => /zoom/i.test(k)).map((k) => `${k}=${localStorage.getItem(k)}`));
    w.check(stored.length === 0, `the default zoom is not stored (${stored.join(" ")})`);

    // "Automatic order" clears it.
    await page.getByRole("button", { name: "Automatic order" }).click();
    await until("the order cleared", () => savedOrder(w).length === 0, 5000).catch(() => null);
    w.check(savedOrder(w).length === 0, "\"Automatic order\" clears the saved order");
    await until("automatic chips", async () => (await chipLabels()) === "Screen A,Screen B,Screen C", 5000).catch(() => null);
    w.check((await chipLabels()) === "Screen A,Screen B,Screen C", `and the feeds go back: ${await chipLabels()}`);
    await w.shot("walk-review-order.png");

    // "Share Clip" with feed 2 focused shows feed 2's file in the file manager.
    if (!process.env.DBUS_SESSION_BUS_ADDRESS || !haveGi()) {
      console.log("note: no session bus or no python3-gi: Share Clip not walked");
    } else {
      const calls = join(w.tmp, "file-manager.txt");
      const fm = spawn("/usr/bin/python3", [fakeFileManager, calls], { stdio: "ignore" });
      try {
        await until("the file manager on the bus", () => existsSync(`${calls}.ready`), 10000);
        await page.getByRole("button", { name: "Show only feed 2 — Screen B" }).click();
        const share = page.getByRole("button", { name: /Share Clip/ });
        w.check((await share.getAttribute("title")) === "Open this trade's clip folder in the file manager", `Share Clip's tooltip "${await share.getAttribute("title")}"`);
        await share.click();
        const line = await until("ShowItems", () => existsSync(calls) && readFileSync(calls, "utf8").trim(), 8000).catch(() => "");
        w.check(line === `ShowItems file://${files[1].split("/").map(encodeURIComponent).join("/")}`, `the core sends ${line || "nothing"}`);
        await until("share_clip tracked", () => w.tracked("feature_used").some((m) => m.args.props?.feature === "share_clip"), 5000).catch(() => null);
        w.check(w.tracked("feature_used").some((m) => m.args.props?.feature === "share_clip"), "and tracks share_clip");
      } finally {
        fm.kill("SIGTERM");
      }
    }

    // ACC-N: ×7 against ×4 and −8 against −5 stay unmarked; a monitor not connected cannot move.
    await back();
    await open("n1");
    await until("the averages", async () => (await stat("Size").innerText()).includes("vs ×"), 8000).catch(() => null);
    const size2 = (await stat("Size").innerText()).replace(/\s+/g, " ");
    w.check(size2.includes("vs ×4.0") && !(await stat("Size").getAttribute("class")).includes("is-marked"), `×7 against ×4 (1.75 times) is not marked (${size2})`);
    w.check(!(await stat("Heat").getAttribute("class")).includes("is-marked"), `−8 against −5 is not marked (${(await stat("Heat").innerText()).replace(/\s+/g, " ")})`);
    const gone = chips().filter({ hasText: "Old screen" });
    await until("two chips", async () => (await chips().count()) === 2, 10000);
    w.check((await gone.getAttribute("title")) === "This screen is not connected right now, so its position can't be saved",
      `the feed of a monitor not connected: "${await gone.getAttribute("title")}"`);
    w.check((await gone.getAttribute("draggable")) === "false", "and its chip does not drag");
    await sleep(200);
  },
  {
    before: () => {
      for (const name of ["MON-A", "MON-B"]) execFileSync("xrandr", ["--delmonitor", name], { stdio: "ignore" });
      for (const [name, x, primary] of [["MON-A", 0, "screen"], ["MON-B", 1280, "none"], ["MON-C", 2560, "none"]])
        execFileSync("xrandr", ["--setmonitor", name, `1280/339x1080/286+${x}+0`, primary], { stdio: "ignore" });
    },
  },
);
