// The Timeline's day axis over seeded footage (Europe/Berlin for core and page): a session across
// local midnight shows on both days cut at the edges, a 12 s gap draws two bars, and on the
// clock-change day 2024-03-31 a bar from 12:00 local starts at 45.83 % (11 h of 24); a sound
// track's row reads its name, and the hour axis under the rows lands on the tracks' instants.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { instant } from "./seed.mjs";
import { until, walk } from "./walk.mjs";

// Footage as the recorder indexes it: one line per finished segment.
function seedSession(w, id, source, spans) {
  const dir = join(w.data, "sessions", id, source);
  mkdirSync(dir, { recursive: true });
  const lines = spans.map(([start, end], seq) => {
    const path = join(dir, `seg_${String(seq).padStart(6, "0")}.mp4`);
    writeFileSync(path, "");
    return JSON.stringify({ seq, path, start_ts: new Date(start).toISOString(), end_ts: new Date(end).toISOString() });
  });
  writeFileSync(join(dir, "index.jsonl"), lines.join("\n") + "\n");
}

await walk("timeline-days", async (w) => {
  const page = w.page;
  // 2024-03-30 23:50 to 2024-03-31 00:10 Berlin (UTC+1 then), across midnight.
  seedSession(w, "s-night", "monitor-1", [[Date.UTC(2024, 2, 30, 22, 50), Date.UTC(2024, 2, 30, 23, 10)]]);
  // 2024-03-31 12:00 Berlin (UTC+2 after the change) for a minute, then a 12 s gap, then another.
  seedSession(w, "s-noon", "monitor-1", [
    [Date.UTC(2024, 2, 31, 10, 0, 0), Date.UTC(2024, 2, 31, 10, 1, 0)],
    [Date.UTC(2024, 2, 31, 10, 1, 12), Date.UTC(2024, 2, 31, 10, 2, 0)],
  ]);
  // The desktop sound of the same minute: sound tracks leave no source.json.
  seedSession(w, "s-noon", "audio-desktop", [[Date.UTC(2024, 2, 31, 10, 0, 0), Date.UTC(2024, 2, 31, 10, 2, 0)]]);
  // A pin 10 s after midnight inside the night's footage, and one at 15:00 with no footage left.
  w.sql(`INSERT INTO markers (id, ts, note, clipped, created_at) VALUES
    ('m-early', '${instant(Date.UTC(2024, 2, 30, 23, 0, 10))}', NULL, 0, '${instant(Date.UTC(2024, 2, 30, 23, 0, 10))}'),
    ('m-gone', '${instant(Date.UTC(2024, 2, 31, 13, 0, 0))}', 'fade', 0, '${instant(Date.UTC(2024, 2, 31, 13, 0, 0))}');`);
  await w.tab("Timeline");
  const select = page.locator(".tl-day select");
  await until("the days", async () => (await select.locator("option").count()) === 2, 10000);
  const days = await select.locator("option").allTextContents();
  w.check(JSON.stringify(days) === '["2024-03-30","2024-03-31"]', `the days ${days.join(", ")}`);
  w.check((await select.inputValue()) === "2024-03-31", "the Day choice opens on the newest day");

  await page.setViewportSize({ width: 1200, height: 760 });
  await until("two rows", async () => (await page.locator('[data-testid="tl-row"]').count()) === 2, 10000);
  const labels = await page.locator('[data-testid="tl-row"] .tl-label').allInnerTexts();
  // No source.json and no nickname: the core names no label; a monitor's row shows its id, the
  // desktop sound its name.
  w.check(labels.includes("monitor-1") && labels.includes("Desktop audio") && !labels.includes("audio-desktop"),
    `a monitor without a label shows its id, the sound track its name (${JSON.stringify(labels)})`);
  // The hour labels every 3 h under the tracks, on the tracks' percentages: on the clock-change
  // day the mark half-way reads 13:00.
  const axis = () => page.evaluate(() => {
    const track = document.querySelector(".tl-track").getBoundingClientRect();
    const inner = track.width - 2;
    return [...document.querySelectorAll(".tl-hour--labelled")].map((m) => {
      const r = m.getBoundingClientRect();
      return { text: m.textContent, at: (r.left - track.left - 1) / inner * 100 };
    });
  });
  const dstAxis = await axis();
  w.check(dstAxis.length === 9 && dstAxis[4].text === "13:00" && Math.abs(dstAxis[4].at - 50) < 0.2 && dstAxis[8].text === "24:00",
    `the hour axis of 2024-03-31 (${dstAxis.map((m) => `${m.text}@${m.at.toFixed(1)}`).join(" ")})`);
  const ownRow = page.locator('[data-testid="tl-row"]', { has: page.locator(".tl-label", { hasText: "monitor-1" }) });
  const bars = () => ownRow.locator('[data-testid="tl-bar"]').evaluateAll((els) => els.map((e) => [parseFloat(e.style.left), parseFloat(e.style.width)]));
  await until("bars", async () => (await bars()).length >= 3, 10000);
  const onDst = (await bars()).sort((a, b) => a[0] - b[0]);
  // The night's part from midnight, then the noon stretch as two bars for the 12 s gap.
  // The night's bar runs on from before midnight; the track clips it at the day's edge.
  const clipped = await page.locator(".tl-track").first().evaluate((e) => getComputedStyle(e).overflowX);
  w.check(onDst.length === 3 && onDst[0][0] < 0 && Math.abs(onDst[0][0] + onDst[0][1] - 10 / 1440 * 100) < 0.01 && ["hidden", "clip"].includes(clipped),
    `the night session shows until 00:10, cut at the day's edge (${JSON.stringify(onDst)}, overflow ${clipped})`);
  w.check(onDst.length === 3 && Math.abs(onDst[1][0] - 45.8333) < 0.01, `a bar from 12:00 on 2024-03-31 starts at 45.83 % (${onDst[1]?.[0]})`);
  w.check(onDst.length === 3 && onDst[2][0] > onDst[1][0] + onDst[1][1], "the 12 s gap draws two bars");

  // The early pin's range is clamped into the day: 30 s before 00:00:10 is 00:00:00.
  const pins = page.locator('[data-testid="tl-pin"] .tl-pin-flag');
  await until("two pins", async () => (await pins.count()) === 2, 10000);
  const titles = await pins.evaluateAll((els) => els.map((e) => e.getAttribute("title")));
  w.check(titles.includes("00:00:10") && titles.includes("15:00:00 — fade (footage expired)"), `pin tooltips ${JSON.stringify(titles)}`);
  const expired = page.locator('[data-testid="tl-pin"]', { has: page.locator('[title$="(footage expired)"]') });
  w.check((await expired.locator(".tl-pin-flag").getAttribute("tabindex")) === "-1", "the expired pin cannot be focused");
  await page.locator('[data-testid="tl-pin"] .tl-pin-flag[title="00:00:10"]').click();
  const start = page.locator(".tl-field", { hasText: "Start" }).locator("input");
  const end = page.locator(".tl-field", { hasText: "End" }).locator("input");
  w.check((await start.inputValue()) === "00:00:00" && (await end.inputValue()) === "00:00:25", `the pin at 00:00:10 gives ${await start.inputValue()}–${await end.inputValue()}`);
  await expired.getByRole("button", { name: "Delete marker" }).click();
  await until("the expired pin deleted", () => w.sql("SELECT id FROM markers").map((r) => r[0]).join() === "m-early", 5000);
  w.check(true, "the expired pin's \"×\" deletes it");

  await select.selectOption("2024-03-30");
  await until("the other day", async () => (await bars()).length === 1, 10000);
  const [[left, width]] = await bars();
  w.check(left + width > 100 && Math.abs(left - (23 * 60 + 50) / 1440 * 100) < 0.01, `on 2024-03-30 it runs from 23:50 past the edge (${left.toFixed(3)} % + ${width.toFixed(3)} %)`);
  const plain = await axis();
  const want = ["00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"];
  w.check(plain.map((m) => m.text).join() === want.join() && plain.every((m, i) => Math.abs(m.at - (i * 100) / 8) < 0.2),
    `on 2024-03-30 the hours every 3 h, each at its share of the track (${plain.map((m) => `${m.text}@${m.at.toFixed(1)}`).join(" ")})`);
  await w.shot("walk-timeline-days.png");
}, { timezoneId: "Europe/Berlin" });
