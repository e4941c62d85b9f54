// The Timeline while the real recorder runs (Europe/Berlin for core and page): the marker hotkey,
// pressed on the walk's X display, adds a pin without a reload, and a position opened through
// the local API keeps its session from being deleted once the recording has stopped. Idle, the
// hotkey stores nothing and warns.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fillPoster, sleep, until, walk } from "./walk.mjs";

await walk("timeline-live", async (w) => {
  const page = w.page;
  const post = await fillPoster(w);

  // The marker hotkey as stored in the settings, as X keys for xdotool.
  const accel = w.received.findLast((f) => typeof f.result?.tag_hotkey === "string")?.result.tag_hotkey;
  w.check(accel === "CmdOrCtrl+Shift+T", `the marker hotkey defaults to "CmdOrCtrl+Shift+T" (${accel})`);
  const keys = accel.split("+").map((k) => ({ CmdOrCtrl: "ctrl", Shift: "shift", Alt: "alt" })[k] ?? k.toLowerCase()).join("+");

  // Idle, the hotkey stores nothing and says why.
  execFileSync("xdotool", ["key", keys], { stdio: "ignore" });
  const warned = await until("the idle warning", () => w.received.find((f) => JSON.stringify(f).includes("Not recording — nothing to mark.")), 10000).catch(() => null);
  w.check(warned !== null && w.sql("SELECT count(*) FROM markers")[0][0] === "0", `idle, the hotkey drops no marker and warns: ${JSON.stringify(warned)}`);
  w.check(await w.seesText("Not recording — nothing to mark.", 5000), "and the page shows the warning");
  await w.shot("walk-timeline-live-idle.png");

  await w.startRecording();
  // The days are read when the view opens: after the first segment is indexed.
  const indexed = () => {
    const dir = join(w.data, "sessions");
    if (!existsSync(dir)) return false;
    return readdirSync(dir).some((s) => existsSync(join(dir, s, "monitor-1", "index.jsonl")) && statSync(join(dir, s, "monitor-1", "index.jsonl")).size > 0);
  };
  await until("a first indexed segment", indexed, 20000);
  await w.tab("Timeline");
  const pins = page.locator('[data-testid="tl-pin"]');
  const session = page.locator('[data-testid="session-row"]');
  await until("the live session", async () => (await session.count()) === 1, 15000);
  w.check((await pins.count()) === 0, "no pin before the hotkey");

  await page.evaluate(() => { window.__walkMark = 1; });
  execFileSync("xdotool", ["key", keys], { stdio: "ignore" });
  await until("a pin without a reload", async () => (await pins.count()) === 1, 10000).catch(() => null);
  w.check((await pins.count()) === 1, `the hotkey (xdotool key ${keys}) adds a "tl-pin" without a reload`);
  const rows = w.sql("SELECT id, ts FROM markers");
  w.check(rows.length === 1 && Math.abs(Date.parse(rows[0][1].replace(/\.(\d{3})\d*/, ".$1")) - Date.now()) < 10000, `one markers row, just now (${JSON.stringify(rows)})`);
  w.check((await page.evaluate(() => window.__walkMark)) === 1, "the page was not reloaded");

  // A position opened now, inside the recording, through the local API.
  const code = await post({ fill_id: "es-open", instrument: "ES 03-25", account: "SIM-1", side: "buy", size: 1, price: 5000, timestamp: new Date(Date.now() - 1000).toISOString() });
  w.check(code === 202, `the local API takes the opening fill (${code})`);
  await sleep(2000);
  await w.stopRecording();
  await w.tab("Library");
  await w.tab("Timeline");
  await until("the session's text", async () => (await session.count()) === 1 && !(await session.innerText()).includes("Recording right now"), 15000);
  const text = await session.innerText();
  w.check(text.includes("An open trade still needs this footage."), `the stopped session reads "An open trade still needs this footage." (${JSON.stringify(text)})`);
  w.check((await session.getByRole("button", { name: /Delete/ }).count()) === 0, "with no \"Delete\"");
  // The picked pin puts the range over the day's footage: the overlay on both rows, under the pin.
  await pins.locator(".tl-pin-flag").click();
  const overlay = await page.locator(".tl-range").evaluateAll((els) => els.map((e) => parseFloat(e.style.width)));
  w.check(overlay.length === 2 && overlay.every((x) => x > 0), `the range overlay on both rows (${overlay.map((x) => x.toFixed(4)).join(", ")} %)`);
  await w.shot("walk-timeline-live.png");
}, { timezoneId: "Europe/Berlin" });
