// Retroactive clips over seeded real footage at the end of a day (Europe/Berlin for core and
// page): a range starting in a gap is refused by the core with its reason on screen, an End of
// "24:00:00" stays as typed and cuts up to the next local midnight, and on the 25 h day clocks go
// back a pin in the last hour picks the range around it.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { instant, makeClips } from "./seed.mjs";
import { until, walk } from "./walk.mjs";

// Footage segments made by the recorder's encode path, and their index lines, as the recorder
// leaves a source's folder.
async function seedSource(w, session, source, spans) {
  const dir = join(w.data, "sessions", session, source);
  mkdirSync(dir, { recursive: true });
  const files = spans.map((_, seq) => join(dir, `seg_${String(seq).padStart(6, "0")}.mp4`));
  await makeClips(spans.map(([start, end], i) => [files[i], { secs: (end - start) / 1000, segment: true }]));
  const lines = spans.map(([start, end], seq) => JSON.stringify({ seq, path: files[seq], start_ts: new Date(start).toISOString(), end_ts: new Date(end).toISOString() }));
  writeFileSync(join(dir, "index.jsonl"), lines.join("\n") + "\n");
}

const duration = (path) => Number(execFileSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path], { encoding: "utf8" }));

await walk("timeline-cut", async (w) => {
  const page = w.page;
  // 2024-04-02 in Berlin (UTC+2): 23:59:00–23:59:30, a 12 s gap, then 23:59:42 on past midnight.
  const midnight = Date.UTC(2024, 3, 2, 22, 0, 0);
  await seedSource(w, "s-late", "monitor-1", [
    [midnight - 60000, midnight - 30000],
    [midnight - 18000, midnight + 30000],
  ]);
  // 2024-10-27, the day clocks go back (25 h): 23:59:40 CET for 30 s, a pin at 23:59:55.
  const lateMidnight = Date.UTC(2024, 9, 27, 23, 0, 0);
  await seedSource(w, "s-autumn", "monitor-1", [[lateMidnight - 20000, lateMidnight + 10000]]);
  w.sql(`INSERT INTO markers (id, ts, note, clipped, created_at) VALUES ('m-late', '${instant(lateMidnight - 5000)}', NULL, 0, '${instant(lateMidnight - 5000)}');`);
  await w.tab("Timeline");
  const select = page.locator(".tl-day select");
  const start = page.locator(".tl-field", { hasText: "Start" }).locator("input");
  const end = page.locator(".tl-field", { hasText: "End" }).locator("input");
  const coverage = page.locator(".tl-coverage");
  const generate = page.getByRole("button", { name: "Generate clip" });

  // Days are those on which a segment starts: the part after midnight adds no day of its own.
  await until("the newest day", async () => (await select.inputValue()) === "2024-10-27", 10000);
  const pin = page.locator('[data-testid="tl-pin"] .tl-pin-flag');
  await until("the late pin", async () => (await pin.count()) === 1, 10000);
  await pin.click();
  w.check((await start.inputValue()) === "23:59:25" && (await end.inputValue()) === "24:00:00",
    `on the 25 h day the pin at 23:59:55 gives ${await start.inputValue()}–${await end.inputValue()}`);
  await start.fill("23:59:50");
  await generate.click();
  w.check(await w.seesText("Clip generated ✓", 30000), "a clip up to that day's midnight: \"Clip generated ✓\"");
  const autumn = w.calls("generate_retro_clip").at(-1)?.args.req;
  w.check(autumn?.start_rfc3339 === "2024-10-27T22:59:50.000Z" && autumn.end_rfc3339 === "2024-10-27T23:00:00.000Z", `its request: ${JSON.stringify(autumn)}`);
  await w.shot("walk-timeline-cut-autumn.png");

  await select.selectOption("2024-04-02");
  await until("the day's bars", async () => (await page.locator('[data-testid="tl-bar"]').count()) === 2, 10000);

  // Starting in the gap: drawn as partial, so it can be sent; the core finds no footage at the start.
  await start.fill("23:59:35");
  await end.fill("23:59:50");
  w.check((await coverage.innerText()) === "⚠ includes a gap — clip will skip it (partial)" && (await generate.isEnabled()),
    `a range starting in the gap reads partial and can be sent ("${await coverage.innerText()}")`);
  await generate.click();
  const refused = "Couldn't generate clip — no footage for the selected sources at that time";
  w.check(await w.seesText(refused, 10000), `"${refused}"`);
  w.check(w.sql("SELECT count(*) FROM trades WHERE entry_ts LIKE '2024-04-02%'")[0][0] === "0", "and no trade is stored for it");

  // Up to the day's end.
  await start.fill("23:59:50");
  await end.fill("24:00:00");
  w.check((await end.inputValue()) === "24:00:00", "an End of \"24:00:00\" stays \"24:00:00\"");
  w.check((await page.locator(".tl-duration").innerText()) === "0m 10s", `reading "${await page.locator(".tl-duration").innerText()}"`);
  w.check((await coverage.innerText()) === "✓ covered · 1 source", `"${await coverage.innerText()}"`);
  const range = await page.locator(".tl-range").first().evaluate((e) => [parseFloat(e.style.left), parseFloat(e.style.width)]);
  w.check(Math.abs(range[0] + range[1] - 100) < 0.001, `the range overlay ends at the day's edge (${range[0].toFixed(4)} % + ${range[1].toFixed(4)} %)`);
  await w.shot("walk-timeline-cut.png");
  await generate.click();
  w.check(await w.seesText("Clip generated ✓", 30000), "\"Clip generated ✓\"");
  const req = w.calls("generate_retro_clip").at(-1)?.args.req;
  w.check(req?.date === "2024-04-02" && req.start_rfc3339 === "2024-04-02T21:59:50.000Z" && req.end_rfc3339 === "2024-04-02T22:00:00.000Z",
    `the request ends at the next local midnight: ${JSON.stringify(req)}`);
  w.check((await end.inputValue()) === "24:00:00", "End still reads \"24:00:00\" after generating");
  const trade = await until("the TAG trade", () => w.sql("SELECT id, entry_ts, exit_ts FROM trades WHERE entry_ts LIKE '2024-04-02%'")[0], 10000);
  w.check(trade[1].startsWith("2024-04-02T21:59:50") && trade[2].startsWith("2024-04-02T22:00:00"), `the trade spans ${trade[1]} – ${trade[2]}`);
  const clips = await until("its clip", () => { const r = w.sql(`SELECT path, footage_start_ts FROM clips WHERE trade_id = '${trade[0]}'`); return r.length === 1 ? r : null; }, 20000);
  // Clips are stitched from whole segments: the one holding the range, 23:59:42 to 00:00:30.
  const d = duration(clips[0][0]);
  w.check(Math.abs(d - 48) < 0.1 && clips[0][1].startsWith("2024-04-02T21:59:42"), `ffprobe reads the clip (${d.toFixed(2)} s from ${clips[0][1]})`);
}, { timezoneId: "Europe/Berlin" });
