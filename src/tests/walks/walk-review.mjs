// The Review against the real core on seeded footage: three H.264 feeds whose footage starts
// 0, 2.0 and 3.5 s apart plus a sound track, played on one clock; the header, keys, stepping,
// a tagged moment, notes and mood, each checked in the journal; a Tag Trade change while another
// process holds the journal.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { insertClip, insertTag, insertTrades, makeClips } from "./seed.mjs";
import { sleep, until, walk } from "./walk.mjs";

const t0 = Date.UTC(2025, 2, 10, 14, 31, 0);
const trades = [
  { id: "r1", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: t0 + 4000, exit: t0 + 9000, pnl: 4.5, watched: false },
  { id: "r2", instrument: "ES 03-25", account: "ACC-1", direction: "short", entry: t0 + 3600000, exit: t0 + 3610000, pnl: -1 },
];
const offsets = [0, 2.0, 3.5];
const SECS = 12;

await walk("review", async (w) => {
  const page = w.page;
  insertTrades(w, trades);
  insertTag(w, { id: "g1", name: "A+", color: "emerald" });
  const dir = join(w.data, "clips");
  const sources = ["monitor-1", "monitor-2", "monitor-3"];
  const [sound, one, ...feeds] = await makeClips([
    [join(dir, "r1", "desktop.m4a"), { secs: SECS, soundOnly: true }],
    [join(dir, "r2", "monitor-1.mp4"), { secs: 4 }],
    // monitor-3's clip as earlier versions wrote a clip with sound, its movie box after the media:
    // it plays beside the others.
    ...sources.map((source) => [join(dir, "r1", `${source}.mp4`), { secs: SECS, size: "1280x720", ...(source === "monitor-3" ? { layout: "movie-last" } : {}) }]),
  ]);
  sources.forEach((source, i) => {
    const start = t0 + offsets[i] * 1000;
    insertClip(w, { tradeId: "r1", sourceId: source, path: feeds[i], start, end: start + SECS * 1000, label: `MON-${i + 1}`, footageStart: start });
  });
  insertClip(w, { tradeId: "r1", sourceId: "audio-desktop", path: sound, start: t0, end: t0 + SECS * 1000, label: "Desktop audio", kind: "audio", footageStart: t0 });
  insertClip(w, { tradeId: "r2", sourceId: "monitor-1", path: one, start: trades[1].entry, end: trades[1].exit, label: "MON-1", footageStart: trades[1].entry });
  await page.reload();

  await page.locator("tr.lib-row--open", { hasText: "MNQ" }).click();
  const header = page.locator("header.review-header");
  await header.waitFor();
  const facts = await header.innerText();
  w.check(facts.includes("· 4 feeds"), `the header reads "· 4 feeds" (three screens, one sound track): ${facts.replace(/\s+/g, " ")}`);
  w.check(/2 of 2/.test(facts), "and \"‹ 2 of 2 ›\" (newest first)");
  w.check((await page.getByRole("button", { name: "Previous trade" }).getAttribute("title")) === "Previous trade (Ctrl+←)", "\"Previous trade (Ctrl+←)\"");
  w.check((await page.getByRole("button", { name: "Next trade" }).getAttribute("title")) === "Next trade (Ctrl+→)", "\"Next trade (Ctrl+→)\"");

  const media = () => page.evaluate(() => [...document.querySelectorAll("video, audio")].map((m) => ({
    tag: m.tagName, t: m.currentTime, paused: m.paused, ready: m.readyState, error: m.error?.code ?? null, d: m.duration,
  })));
  const ready = await until("the feeds ready", async () => { const m = await media(); return m.length === 4 && m.every((x) => x.ready >= 2) ? m : null; }, 20000)
    .catch(async () => { console.log(JSON.stringify(await media())); return null; });
  w.check(ready !== null, "every feed and the sound track load from the bridge's /asset/");
  w.check((await page.locator("video").count()) === 3 && (await page.locator("audio").count()) === 1, "three video tiles and one sound track");

  // Play from the start for a while: each feed stays at the clock minus its footage offset.
  await page.locator("body").click({ position: { x: 5, y: 990 } });
  await page.keyboard.press("Space");
  await until("playing", async () => (await media()).every((m) => !m.paused), 8000);
  w.check((await page.getByRole("button", { name: "Pause" }).count()) === 1, "Space plays; the button reads Pause");
  // A busy machine can starve the player for a moment; drift that lasts shows in more than one
  // sample, a stray stall in one only.
  let worst = 0;
  const drifts = [];
  for (let i = 0; i < 30 && drifts.length < 4; i++) {
    await sleep(500);
    // Each feed's time by its source, whatever order the tiles take.
    const m = Object.fromEntries(await page.evaluate(() => [...document.querySelectorAll("video")].map((v) => [decodeURIComponent(v.currentSrc).match(/monitor-\d/)?.[0], v.currentTime])));
    // Feeds that started later are behind by their offset once the clock passed it.
    const clock = m["monitor-1"];
    if (clock > SECS - 1) break;
    if (clock > 4) drifts.push(Math.max(...[1, 2].map((k) => Math.abs(clock - offsets[k] - m[`monitor-${k + 1}`]))));
  }
  const bound = 0.15 + 1 / 30;
  worst = Math.max(0, ...drifts);
  const over = drifts.filter((d) => d > bound).length;
  w.check(drifts.length >= 3 && over <= 1, `the feeds stay within 0.15 s + one frame of the clock (${over} of ${drifts.length} samples over, worst ${(worst * 1000).toFixed(0)} ms)`);
  await page.keyboard.press("Space");
  await until("paused", async () => (await media()).every((m) => m.paused), 5000);
  w.check((await page.getByRole("button", { name: "Play" }).count()) === 1, "Space again pauses; the button reads Play");
  w.check(w.tracked("clip_played").length >= 1, "the play sends clip_played");
  await until("watched", () => w.sql("SELECT watched_at FROM trades WHERE id = 'r1'")[0]?.[0], 5000);
  w.check(true, "and marks the trade watched in the journal");

  // → moves 5 s on every feed.
  await sleep(300);
  const before = (await media())[0].t;
  await page.keyboard.press("ArrowRight");
  await until("moved", async () => Math.abs((await media())[0].t - (before + 5)) < 0.3, 3000).catch(() => null);
  const after = await media();
  w.check(Math.abs(after[0].t - (before + 5)) < 0.3 && Math.abs(after[1].t - (before + 5 - 2)) < 0.3, `→ moves 5 s (${before.toFixed(2)} → ${after[0].t.toFixed(2)}, feed 2 at ${after[1].t.toFixed(2)})`);

  // A tagged moment; Space in its field types a space.
  await page.getByRole("button", { name: /Tag moment/ }).click();
  await page.getByLabel("Moment label").pressSequentially("big wick");
  w.check((await page.getByLabel("Moment label").inputValue()) === "big wick", "Space in the moment field types a space");
  w.check((await media())[0].paused, "and does not play");
  await page.getByRole("button", { name: "Pin it" }).click();
  const pinned = await until("a moment row", () => w.sql("SELECT label, t_secs FROM moment_tags WHERE trade_id = 'r1'")[0], 5000);
  w.check(pinned[0] === "big wick", `the moment is stored (${pinned.join(" @ ")} s)`);
  const pins = await page.getByRole("button", { name: /^Jump to .* big wick$/ }).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  w.check(pins.length >= 1 && pins.every((p) => /^Jump to \d+:\d\d — big wick$/.test(p)), `its pin reads "Jump to m:ss — big wick" (${pins.join(" | ")})`);

  // Notes typed, then "← Library" at once: stored.
  await page.getByLabel("General Assessment").fill("waited for the retest");
  await page.getByRole("button", { name: "← Library" }).click();
  await until("the note stored", () => w.sql("SELECT general_assessment FROM trade_notes WHERE trade_id = 'r1'")[0]?.[0] === "waited for the retest", 5000)
    .catch(() => null);
  w.check(w.sql("SELECT general_assessment FROM trade_notes WHERE trade_id = 'r1'")[0]?.[0] === "waited for the retest", "notes typed then \"← Library\" at once are stored");

  // Reopen: the pin survives; mood 4 twice stores null.
  await page.locator("tr.lib-row--open", { hasText: "MNQ" }).click();
  await header.waitFor();
  w.check(await w.seesText("big wick", 5000), "the pin survives a reopen");
  await page.getByRole("button", { name: "Mood 4 of 5" }).click();
  await until("mood 4", () => w.sql("SELECT mood_rating FROM trade_notes WHERE trade_id = 'r1'")[0]?.[0] === "4", 5000);
  await page.getByRole("button", { name: "Mood 4 of 5" }).click();
  await until("mood null", () => w.sql("SELECT mood_rating IS NULL FROM trade_notes WHERE trade_id = 'r1'")[0]?.[0] === "1", 5000).catch(() => null);
  w.check(w.sql("SELECT mood_rating IS NULL FROM trade_notes WHERE trade_id = 'r1'")[0]?.[0] === "1", "mood 4 twice stores null");
  await page.getByRole("button", { name: /^Delete moment big wick$/ }).click();
  await until("moment gone", () => w.sql("SELECT count(*) FROM moment_tags")[0][0] === "0", 5000);
  w.check(true, "\"×\" deletes the moment unasked");
  await w.shot("walk-review.png");

  // Stepping: Ctrl+← from a focused button opens the older trade.
  await page.getByRole("button", { name: "← Library" }).focus();
  await page.keyboard.press("Control+ArrowLeft");
  await until("the other trade", async () => (await header.innerText()).includes("1 of 2"), 5000);
  w.check((await header.innerText()).includes("ES"), "Ctrl+← opens the previous trade");
  const nav = w.tracked("review_nav").at(-1);
  w.check(JSON.stringify(nav?.args.props) === '{"direction":"prev","via":"hotkey"}', `review_nav ${JSON.stringify(nav?.args.props)}`);
  await page.keyboard.press("Alt+Control+ArrowRight");
  await sleep(500);
  w.check((await header.innerText()).includes("1 of 2"), "never with Alt");
  await page.keyboard.press("Control+ArrowRight");
  await until("back", async () => (await header.innerText()).includes("2 of 2"), 5000);
  w.check(JSON.stringify(w.tracked("review_nav").at(-1)?.args.props) === '{"direction":"next","via":"hotkey"}', "Ctrl+→ sends review_nav next/hotkey");

  // E lands 3 s before IN (entry at clip time 4 → 1).
  // The marks need the feeds' durations: E before any metadata does nothing.
  await until("metadata", async () => (await media()).every((m) => m.ready >= 1), 10000);
  await page.locator("body").click({ position: { x: 5, y: 990 } });
  await page.keyboard.press("e");
  await until("at E", async () => Math.abs((await media())[0].t - 1) < 0.3, 3000).catch(() => null);
  w.check(Math.abs((await media())[0].t - 1) < 0.3, `E jumps 3 s before IN (${(await media())[0].t.toFixed(2)})`);

  // The end: the clock shows the duration and the button reads Play.
  await page.locator("body").click({ position: { x: 5, y: 990 } });
  await page.keyboard.press("x");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Space");
  const end = await until("the end", async () => (await page.getByRole("button", { name: "Play" }).count()) === 1 && (await media()).every((m) => m.paused), 25000).catch(() => null);
  w.check(end !== null, "at the end the button reads Play");
  const last = await media();
  w.check(last.filter((m) => m.tag === "VIDEO").some((m) => Math.abs(m.t - m.d) < 0.35), `the last feed stands at its end (${last.map((m) => `${m.t.toFixed(2)}/${m.d.toFixed(2)}`).join(", ")})`);
  const timeText = await page.locator(".deck-controls").innerText();
  w.check(/0:15 \/ 0:15/.test(timeText), `the clock shows the duration (${timeText.split("\n")[0]})`);

  // A clip file gone from disk: its tile says so, after a reorder too.
  rmSync(feeds[1]);
  // A new document: Chromium's renderer keeps media it already fetched for the page it has.
  await page.reload();
  await page.locator("tr.lib-row--open", { hasText: "MNQ" }).click();
  w.check(await w.seesText("Clip file missing or unreadable", 10000), "a deleted clip file: \"Clip file missing or unreadable\"");

  // The journal held by another writer: a Tag Trade change says it was not saved, within the
  // core's busy timeout and the calls in line ahead of it, and the picker shows the stored tags.
  await w.allAnswered(15000);
  const holder = spawn("/usr/bin/sqlite3", ["-cmd", ".timeout 10000", join(w.data, "app.db")], { stdio: ["pipe", "pipe", "ignore"] });
  let held = "";
  holder.stdout.on("data", (c) => (held += String(c)));
  holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await until("the journal held", () => held.includes("held"), 15000);
  const picker = page.locator(".deck-controls").getByRole("button", { name: "Edit tags" });
  await picker.click();
  await page.getByRole("listbox", { name: "Tags" }).getByRole("option", { name: "A+" }).click();
  await page.keyboard.press("Escape");
  const refused = await w.seesText("Couldn't tag trade — ", 45000);
  const shown = (await picker.innerText()).trim();
  holder.stdin.end("ROLLBACK;\n");
  await new Promise((r) => holder.once("exit", r));
  w.check(refused, "a held journal: Tag Trade says \"Couldn't tag trade — …\"");
  w.check(!shown.includes("A+"), `and the picker goes back to no tags (${JSON.stringify(shown)})`);
  w.check(w.sql("SELECT count(*) FROM trade_tags")[0][0] === "0", "nothing is stored");
});
