// The degraded badge and banner against the real core and recorder. The data folder is a tmpfs of
// the walk's own: filled while recording until the recorder's free-space check warns ("Disk low"),
// then a recorded monitor removed with xrandr ("Critical: Source lost +1 more") and brought back
// ("Reconnected to Monitor 2"), and "Dismiss"; shrunk below the recorder's floor, the start is
// refused ("Couldn't start — Disk low") and the bar still offers "● Start".
// Restarted with every port of the local API taken by another listener: "trade-capture-down"
// keeps the idle badge degraded, the button still offers "● Start", and "Dismiss" keeps it.
import { execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { until, walk } from "./walk.mjs";

// The local API's ports: the default port and the nine after it.
const API_PORTS = Array.from({ length: 10 }, (_, i) => 8765 + i);
// The recorder warns at ten times its stop threshold of 200 MiB free.
const STOP_FREE_MIB = 200;
const WARN_FREE_MIB = 10 * STOP_FREE_MIB;
const TMPFS_MIB = WARN_FREE_MIB + 100;
const DISK_CHECK_MS = (120 / 30) * 1000;

let xc;

await walk(
  "record-banners",
  async (w) => {
    const page = w.page;
    const badge = page.locator("nav.nav .rec[role=status]");
    const badgeLabel = () => badge.locator(".rec-label").textContent();
    const banner = page.locator(".degraded-banner[role=alert]");
    const bannerTitle = () => banner.locator(".degraded-banner-title").textContent();
    const freeMib = () => Number(execFileSync("df", ["-B1M", "--output=avail", w.data], { encoding: "utf8" }).split("\n")[1]);

    w.check(freeMib() > WARN_FREE_MIB, `the data folder is a tmpfs with ${freeMib()} MiB free`);
    await w.startRecording();
    await until("REC", async () => (await badgeLabel()) === "REC", 10000);
    w.check((await banner.count()) === 0, "recording with room to spare: no banner");

    // Filled past the warning line; the next free-space check of a pipeline warns.
    execFileSync("fallocate", ["-l", `${freeMib() - WARN_FREE_MIB + 50}M`, join(w.data, "filler")]);
    w.check(freeMib() < WARN_FREE_MIB, `filled to ${freeMib()} MiB free`);
    // Each pipeline looks every 120 frames: 4 s at the 30 frames a second the animation gives,
    // longer on a loaded machine that captures fewer. The wait is for the recorder's own warning,
    // then for the toast it raises.
    const warned = await until("the recorder's low-space warning", () => w.logs().includes("free disk space is low"), 15 * DISK_CHECK_MS)
      .catch(() => false);
    w.check(warned, "the recorder warns of low space");
    w.check(await w.seesText("Disk low — ", 5000), "the toast \"Disk low — …\"");
    await until("the badge", async () => (await badgeLabel()) === "Disk low", 3000).catch(() => null);
    w.check((await badgeLabel()) === "Disk low", `badge "${await badgeLabel()}"`);
    w.check(/\brec--degraded\b/.test((await badge.getAttribute("class")) ?? "") && !/rec--crit/.test((await badge.getAttribute("class")) ?? ""),
      `badge class "${await badge.getAttribute("class")}"`);
    w.check((await bannerTitle()) === "Warning: Disk low", `banner "${await bannerTitle()}"`);
    const detail = (await banner.locator(".degraded-banner-detail").textContent()) ?? "";
    w.check(/^\d+ MB free on the recording drive\. Recording stops automatically below 200 MB — free up space soon\.$/.test(detail), `detail "${detail}"`);
    w.check((await badge.locator(".rec-timer").count()) === 1, "the badge keeps its timer");
    await w.shot("walk-record-banners-disk-low.png");

    // A recorded monitor removed: a "source-lost" behind the disk warning leads the banner.
    execFileSync("xrandr", ["--delmonitor", "MON-B"], { stdio: "ignore" });
    w.check(await w.seesText("Reconnecting to Monitor 2…", 15000), "\"Reconnecting to Monitor 2…\"");
    await until("the critical banner", async () => (await bannerTitle()) === "Critical: Source lost +1 more", 10000).catch(() => null);
    w.check((await bannerTitle()) === "Critical: Source lost +1 more", `banner "${await bannerTitle()}"`);
    w.check(/rec--crit/.test((await badge.getAttribute("class")) ?? ""), `badge class "${await badge.getAttribute("class")}"`);
    w.check((await badgeLabel()) === "Source lost", `badge "${await badgeLabel()}"`);
    await w.shot("walk-record-banners-critical.png");

    // Back again: the monitor watcher relaunches it; the warnings stay until dismissed.
    execFileSync("xrandr", ["--setmonitor", "MON-B", "1920/508x1080/286+1920+0", "none"], { stdio: "ignore" });
    w.check(await w.seesText("Reconnected to Monitor 2", 15000), "returned: \"Reconnected to Monitor 2\"");
    const chip = page.locator(".rec-chips .feed-chip", { hasText: "Monitor 2" });
    await until("the suffix gone", async () => (await chip.locator(".feed-chip-suffix").count()) === 0, 3000).catch(() => null);
    w.check((await chip.locator(".feed-chip-suffix").count()) === 0, "its chip loses \" · reconnecting…\"");
    w.check((await bannerTitle()) === "Critical: Source lost +1 more", `the banner stays until dismissed: "${await bannerTitle()}"`);

    // "Dismiss" drops both: with no trade-capture warning nothing is left.
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await until("the banner gone", async () => (await banner.count()) === 0, 3000).catch(() => null);
    w.check((await banner.count()) === 0, "\"Dismiss\": the banner goes");
    w.check((await badgeLabel()) === "REC", `and the badge reads "${await badgeLabel()}"`);
    await w.stopRecording();

    // The drive shrunk to 100 MiB free (no more memory than before): the start is refused, the
    // failed start degrades the idle badge, and the bar still offers Start.
    rmSync(join(w.data, "filler"));
    const usedMib = Number(execFileSync("df", ["-B1M", "--output=used", w.data], { encoding: "utf8" }).split("\n")[1]);
    execFileSync("mount", ["-o", `remount,size=${usedMib + 100}m`, w.data]);
    w.check(freeMib() < STOP_FREE_MIB, `shrunk to ${freeMib()} MiB free`);
    await page.locator(".rec-actions button", { hasText: "Start recording" }).click();
    await page.getByRole("button", { name: "Record anyway" }).click();
    w.check(await w.seesText("Couldn't start — Disk low", 10000), "the start is refused: \"Couldn't start — Disk low\"");
    await until("the banner", async () => (await banner.count()) === 1, 3000).catch(() => null);
    const refused = (await banner.count()) === 1 ? await bannerTitle() : "none";
    w.check(refused === "Warning: Disk low", `banner "${refused}"`);
    const why = (await banner.count()) === 1 ? ((await banner.locator(".degraded-banner-detail").textContent()) ?? "") : "";
    w.check(why.startsWith("not enough free disk space on the recording drive ("), `detail "${why}"`);
    w.check((await badgeLabel()) === "Disk low" && (await badge.locator(".rec-timer").count()) === 0, `idle badge "${await badgeLabel()}" without a timer`);
    w.check((await page.locator("nav.nav .nav-rec-btn").textContent()) === "● Start", `the bar's button reads "${await page.locator("nav.nav .nav-rec-btn").textContent()}"`);
    w.check(!(await page.getByText("Recording in progress").count()), "nothing records");

    // Every local-API port taken by another listener before the start.
    const servers = [];
    const p2 = await w.restart({
      between: async () => {
        for (const port of API_PORTS)
          servers.push(await new Promise((resolve, reject) => {
            const s = createServer();
            s.once("error", reject);
            s.listen(port, "127.0.0.1", () => resolve(s));
          }));
      },
    });
    const badge2 = p2.locator("nav.nav .rec[role=status]");
    const banner2 = p2.locator(".degraded-banner[role=alert]");
    const title2 = async () => ((await banner2.count()) === 1 ? await banner2.locator(".degraded-banner-title").textContent() : "none");
    // The warning came at the program's start, before this page listened: the page asks for it.
    await until("the trade-capture warning", async () => (await banner2.count()) === 1, 10000).catch(() => null);
    w.check((await title2()) === "Critical: Trade capture down", `idle with the ports taken: banner "${await title2()}"`);
    const detail2 = (await banner2.count()) === 1 ? ((await banner2.locator(".degraded-banner-detail").textContent()) ?? "") : "";
    w.check(detail2.startsWith("Trade capture is unavailable — the local port is in use by another program"), `detail "${detail2}"`);
    w.check(w.calls("open_warnings").length >= 1, "asked with open_warnings");
    await w.tab("Record");
    const rows = p2.locator('[data-testid="mon-row"]');
    await until("two monitor rows", async () => (await rows.count()) === 2);
    await rows.nth(0).locator('input[type="checkbox"]').check();
    const navButton = p2.locator("nav.nav .nav-rec-btn");
    await until("the nav button", async () => (await navButton.textContent()) === "● Start", 3000).catch(() => null);
    w.check((await navButton.textContent()) === "● Start", `a source ticked: the bar's button reads "${await navButton.textContent()}"`);
    const cls = (await badge2.getAttribute("class")) ?? "";
    w.check(/rec--degraded/.test(cls) && /rec--crit/.test(cls), `the idle badge stays degraded (${cls})`);
    w.check((await badge2.locator(".rec-label").textContent()) === "Trade capture down", `badge "${await badge2.locator(".rec-label").textContent()}"`);
    w.check((await badge2.locator(".rec-timer").count()) === 0, "with no timer");
    await w.shot("walk-record-banners-trade-capture.png");
    if ((await banner2.count()) === 1) {
      await banner2.getByRole("button", { name: "Dismiss" }).click();
      await p2.waitForTimeout(300);
    }
    w.check((await title2()) === "Critical: Trade capture down", `"Dismiss" keeps "trade-capture-down": banner "${await title2()}"`);
    for (const s of servers) s.close();
  },
  {
    ownMounts: true,
    before: async (w) => {
      w.mountTmpfs(w.data, TMPFS_MIB);
      // Moving pictures on both monitors, so both pipelines get frames at their full rate.
      xc = w.xclient();
      await xc.send("open a 1800x1000+60+40 title=Left chart");
      await xc.send("animate a");
      await xc.send("open b 1800x1000+1980+40 title=Right chart");
      await xc.send("animate b");
      return {};
    },
  },
);
