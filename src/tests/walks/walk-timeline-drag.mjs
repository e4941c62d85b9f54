// The Timeline's range by mouse over seeded footage (Europe/Berlin for core and page): a drag
// across the rows fills Start and End, a leftward one swaps them, a press alone moves Start only,
// and the range lets go of the mouse on release.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { until, walk } from "./walk.mjs";

function seedSource(w, session, source, [start, end]) {
  const dir = join(w.data, "sessions", session, source);
  mkdirSync(dir, { recursive: true });
  const path = join(dir, "seg_000000.mp4");
  writeFileSync(path, "");
  writeFileSync(join(dir, "index.jsonl"), JSON.stringify({ seq: 0, path, start_ts: new Date(start).toISOString(), end_ts: new Date(end).toISOString() }) + "\n");
}

// Seconds since local midnight of a "HH:MM:SS" text.
const secs = (t) => {
  const [h, m, s] = t.split(":").map(Number);
  return h * 3600 + m * 60 + s;
};
const hhmmss = (s) => [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, "0")).join(":");

await walk("timeline-drag", async (w) => {
  const page = w.page;
  // 2024-04-02, a plain day in Berlin (UTC+2): 09:30 to 16:00 local on two monitors.
  for (const source of ["monitor-1", "monitor-2"]) seedSource(w, "s-day", source, [Date.UTC(2024, 3, 2, 7, 30), Date.UTC(2024, 3, 2, 14, 0)]);
  await w.tab("Timeline");
  const rows = page.locator('[data-testid="tl-row"]');
  await until("two rows", async () => (await rows.count()) === 2, 15000);
  const start = page.locator(".tl-field", { hasText: "Start" }).locator("input");
  const end = page.locator(".tl-field", { hasText: "End" }).locator("input");
  const track = await rows.nth(0).locator(".tl-track").boundingBox();
  const rowsBox = await page.locator(".tl-rows").boundingBox();
  // A track pixel is 86,400 s over its width: allow two of them.
  const slack = (2 * 86400) / track.width;
  const xAt = (s) => track.x + (s / 86400) * track.width;
  const near = (text, s) => Math.abs(secs(text) - s) <= slack;
  const y0 = track.y + track.height / 2;
  const y1 = rowsBox.y + rowsBox.height - 4;

  // Rightward, from the first row down across the second.
  const from = 10 * 3600;
  const to = 14 * 3600;
  await page.mouse.move(xAt(from), y0);
  await page.mouse.down();
  await page.mouse.move(xAt(12 * 3600), (y0 + y1) / 2, { steps: 4 });
  await page.mouse.move(xAt(to), y1, { steps: 4 });
  const midStart = await start.inputValue();
  const midEnd = await end.inputValue();
  await page.mouse.up();
  w.check(near(midStart, from) && near(midEnd, to), `while dragging the fields read ${midStart}–${midEnd} (near ${hhmmss(from)}–${hhmmss(to)})`);
  const [s1, e1] = [await start.inputValue(), await end.inputValue()];
  w.check(s1 === midStart && e1 === midEnd, `a drag across the rows fills Start and End: ${s1}–${e1}`);
  const coverage = await page.locator(".tl-coverage").innerText();
  w.check(coverage === "✓ covered · 2 sources", `the dragged range is covered: "${coverage}"`);
  const overlay = await rows.nth(0).locator(".tl-range").evaluate((e) => [parseFloat(e.style.left), parseFloat(e.style.width)]);
  w.check(Math.abs(overlay[0] - (secs(s1) / 86400) * 100) < 0.01 && Math.abs(overlay[1] - ((secs(e1) - secs(s1)) / 86400) * 100) < 0.01,
    `the range overlay follows: ${overlay[0].toFixed(3)} % + ${overlay[1].toFixed(3)} %`);

  // Released: moving on changes nothing.
  await page.mouse.move(xAt(15 * 3600), y0, { steps: 3 });
  w.check((await start.inputValue()) === s1 && (await end.inputValue()) === e1, "after the release the mouse moves nothing");

  // Leftward: the ends swap.
  await page.mouse.move(xAt(13 * 3600), y1);
  await page.mouse.down();
  await page.mouse.move(xAt(9 * 3600), y0, { steps: 6 });
  await page.mouse.up();
  const [s2, e2] = [await start.inputValue(), await end.inputValue()];
  w.check(near(s2, 9 * 3600) && near(e2, 13 * 3600), `dragging leftward swaps them: ${s2}–${e2}`);
  const gap = await page.locator(".tl-coverage").innerText();
  w.check(gap === "⚠ includes a gap — clip will skip it (partial)", `a range from before the footage: "${gap}"`);

  // A press alone moves Start only.
  await page.mouse.move(xAt(11 * 3600), y0);
  await page.mouse.down();
  await page.mouse.up();
  const [s3, e3] = [await start.inputValue(), await end.inputValue()];
  w.check(near(s3, 11 * 3600) && e3 === e2, `a press moves Start only: ${s3}–${e3}`);
  await w.shot("walk-timeline-drag.png");
}, { timezoneId: "Europe/Berlin" });
