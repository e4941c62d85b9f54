// The Timeline against the real core and recorder (Europe/Berlin for both): the empty state, a
// live session that cannot be deleted, a marker dropped while recording, the range fields and
// their coverage, a picked pin's range, a retroactive clip that the Library lists and ffprobe
// reads, and deleting the session's footage.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { sleep, until, walk } from "./walk.mjs";

const zone = "Europe/Berlin";
const clock = (ms) => new Intl.DateTimeFormat("en-GB", { timeZone: zone, hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).format(new Date(ms));
const EMPTY = "No footage yet. Recorded sessions appear here by day — start a recording and come back to cut clips from any moment.";

await walk("timeline", async (w) => {
  const page = w.page;
  await w.tab("Timeline");
  w.check(await w.seesText(EMPTY), "a fresh data folder: the empty text");
  w.check((await page.locator(".tl-day select option").allTextContents()).join("|") === "No recorded days", "the Day choice reads \"No recorded days\"");

  await w.startRecording();
  // The days are read when the view opens: after the first 4 s segment is indexed.
  await sleep(5000);
  await w.tab("Timeline");
  const session = page.locator('[data-testid="session-row"]');
  await until("the live session", async () => (await session.count()) === 1, 15000);
  w.check((await session.innerText()).includes("Recording right now — stop the recording first."), "the live session reads \"Recording right now — stop the recording first.\"");
  w.check((await session.getByRole("button", { name: /Delete/ }).count()) === 0, "with no \"Delete\"");
  await page.getByRole("button", { name: /Drop Marker/ }).click();
  await until("a pin without a reload", async () => (await page.locator('[data-testid="tl-pin"]').count()) === 1, 10000);
  w.check(true, "\"⚑ Drop Marker\" adds a \"tl-pin\" without a reload");
  await sleep(3000);
  await w.stopRecording();
  // The view reads the footage when it opens: open it again for the finished session.
  await w.tab("Library");
  await w.tab("Timeline");

  // The footage as the core lists it.
  const marker = w.sql("SELECT id, ts FROM markers")[0];
  const markerMs = Date.parse(marker[1].replace(/\.(\d{3})\d*/, ".$1"));
  const days = w.calls("list_footage").map((m) => m.args.date);
  const today = days.at(-1);
  await page.locator(".tl-day select").selectOption(today).catch(() => {});
  await until("two rows with bars", async () => (await page.locator('[data-testid="tl-row"] [data-testid="tl-bar"]').count()) >= 2, 15000);
  w.check((await page.locator('[data-testid="tl-row"]').count()) === 2, "a row per recorded monitor");
  w.check((await page.locator(".tl-day select").inputValue()) === today, `the Day choice opens on the newest day (${today})`);
  const dir = join(w.data, "sessions");
  const sessionId = readdirSync(dir)[0];
  const segs = readdirSync(join(dir, sessionId, "monitor-1")).filter((f) => f.endsWith(".mp4")).sort();
  const firstSeg = Number(execFileSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", join(dir, sessionId, "monitor-1", segs[0])], { encoding: "utf8" }));
  w.check(segs.length >= 1 && firstSeg > 0, `segments on disk (${segs.join(", ")})`);

  const start = page.locator(".tl-field", { hasText: "Start" }).locator("input");
  const end = page.locator(".tl-field", { hasText: "End" }).locator("input");
  const coverage = page.locator(".tl-coverage");
  const generate = page.getByRole("button", { name: "Generate clip" });
  w.check((await start.inputValue()) === "09:30:00" && (await end.inputValue()) === "09:35:00", "the range starts 09:30:00–09:35:00");
  w.check((await page.locator(".tl-duration").innerText()) === "5m 0s", "reading \"5m 0s\"");
  await start.fill("9:30");
  await end.fill("9:60");
  w.check((await coverage.innerText()) === "end must be after start" && (await generate.isDisabled()), "an End of 9:60: \"end must be after start\", Generate disabled");
  await start.fill(clock(markerMs - 600000));
  await end.fill(clock(markerMs - 590000));
  w.check((await coverage.innerText()) === "no footage for the selected sources in this range", "a range before the footage: \"no footage for the selected sources in this range\"");

  // The pin: Tab reaches it, Enter picks it: 30 s before to 15 s after its second.
  const flag = page.locator('[data-testid="tl-pin"] .tl-pin-flag');
  await page.locator(".tl-day select").focus();
  let reached = false;
  for (let i = 0; i < 8 && !reached; i++) {
    await page.keyboard.press("Tab");
    reached = await flag.evaluate((el) => el === document.activeElement);
  }
  w.check(reached, "Tab reaches the pin");
  await page.keyboard.press("Enter");
  const second = Math.floor(markerMs / 1000) * 1000;
  w.check((await start.inputValue()) === clock(second - 30000) && (await end.inputValue()) === clock(second + 15000),
    `picking it gives ${await start.inputValue()}–${await end.inputValue()} (its second ${clock(second)})`);
  w.check((await coverage.innerText()) === "⚠ includes a gap — clip will skip it (partial)", "that range runs past the footage: partial");

  // A covered range inside the recording, cut from both sources, linked to the pin.
  await start.fill(clock(second - 1000));
  await end.fill(clock(second + 1000));
  w.check((await coverage.innerText()) === "✓ covered · 2 sources", `"✓ covered · 2 sources" (${await coverage.innerText()})`);
  await generate.click();
  w.check(await w.seesText("Clip generated ✓", 30000), "\"Clip generated ✓\"");
  const req = w.calls("generate_retro_clip").at(-1)?.args.req;
  w.check(req?.start_rfc3339 === new Date(second - 1000).toISOString() && req.start_rfc3339.endsWith(".000Z") && req.source_ids.length === 2,
    `the request in UTC with ".000Z": ${JSON.stringify(req)}`);
  const tagged = await until("a TAG trade", () => w.sql("SELECT id FROM trades WHERE kind != 'trade'")[0], 15000);
  const clips = await until("its clips", () => { const r = w.sql(`SELECT path FROM clips WHERE trade_id = '${tagged[0]}'`); return r.length === 2 ? r : null; }, 20000);
  for (const [path] of clips) {
    const d = Number(execFileSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path], { encoding: "utf8" }));
    // Cut on whole segments' key frames: at least the range, at most a segment more on each side.
    w.check(d >= 1.9 && d < 10.5, `ffprobe reads ${path.slice(w.data.length)} (${d.toFixed(2)} s)`);
  }
  await until("clipped", () => w.sql(`SELECT clipped FROM markers WHERE id = '${marker[0]}'`)[0]?.[0] === "1", 5000);
  await until("the pin's check", async () => (await page.locator(".tl-pin-check").count()) === 1, 5000);
  w.check((await flag.getAttribute("title")).endsWith(" (clipped)"), `the pin shows "✓" and " (clipped)" (${await flag.getAttribute("title")})`);
  await w.shot("walk-timeline.png");
  await w.tab("Library");
  await until("the TAG row", async () => (await page.locator("tr.lib-row", { hasText: "TAG" }).count()) === 1, 10000);
  w.check(true, "the Library lists a \"TAG\" trade");
  await w.tab("Timeline");

  // Deleting the session's footage; Escape cancels first.
  await until("the finished session", async () => (await session.getByRole("button", { name: /Delete/ }).count()) === 1, 10000);
  await session.getByRole("button", { name: /Delete/ }).click();
  w.check(await w.seesText("Delete this recording?", 3000), "\"Delete\" asks \"Delete this recording?\"");
  await page.keyboard.press("Escape");
  await sleep(300);
  w.check(existsSync(join(dir, sessionId)) && (await page.getByText("Delete this recording?").count()) === 0 && w.calls("delete_session").length === 0,
    "Escape cancels: no delete_session sent");
  await session.getByRole("button", { name: /Delete/ }).click();
  await page.getByRole("button", { name: "Delete footage" }).click();
  w.check(await w.seesText("Recording deleted. Clips from it are untouched.", 10000), "\"Recording deleted. Clips from it are untouched.\"");
  w.check(!existsSync(join(dir, sessionId)), "the session folder is gone");
  w.check(clips.every(([p]) => existsSync(p)), "the cut clips stay");
  w.check(await w.seesText("No footage recorded on this day.", 10000) && (await page.locator('[data-testid="tl-row"]').count()) === 0,
    "and the Timeline redraws: \"No footage recorded on this day.\"");
}, { timezoneId: zone });
