// The Review's playback engine against the real core on seeded footage 0, 2.0 and 3.5 s apart:
// where each feed stands at a clip time, the start held for a clip that is not ready (released,
// never answered, or the wait cut short by a pause), the stepping keys from buttons and fields,
// the jump keys, and clip files deleted from disk.
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { insertClip, insertTrades, makeClips } from "./seed.mjs";
import { sleep, until, walk } from "./walk.mjs";

const t0 = Date.UTC(2025, 2, 10, 14, 31, 0);
// p1's entry and exit lie at clip time 4 and 9, so E lands at 1 and X at 6.
const trades = [
  { id: "p1", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: t0 + 4000, exit: t0 + 9000, pnl: 4.5 },
  { id: "p2", instrument: "ES 03-25", account: "ACC-1", direction: "short", entry: t0 + 3600000, exit: t0 + 3604000, pnl: -1 },
];
const offsets = [0, 2.0, 3.5];
const SECS = 12;

await walk("review-playback", async (w) => {
  let page = w.page;
  insertTrades(w, trades);
  const dir = join(w.data, "clips");
  const sources = ["monitor-1", "monitor-2", "monitor-3"];
  const [sound, one, ...feeds] = await makeClips([
    [join(dir, "p1", "desktop.m4a"), { secs: SECS, soundOnly: true }],
    [join(dir, "p2", "monitor-1.mp4"), { secs: 4 }],
    ...sources.map((source) => [join(dir, "p1", `${source}.mp4`), { secs: SECS, size: "1280x720" }]),
  ]);
  sources.forEach((source, i) => {
    const start = t0 + offsets[i] * 1000;
    insertClip(w, { tradeId: "p1", sourceId: source, path: feeds[i], start, end: start + SECS * 1000, label: `MON-${i + 1}`, footageStart: start });
  });
  insertClip(w, { tradeId: "p1", sourceId: "audio-desktop", path: sound, start: t0, end: t0 + SECS * 1000, label: "Desktop audio", kind: "audio", footageStart: t0 });
  insertClip(w, { tradeId: "p2", sourceId: "monitor-1", path: one, start: trades[1].entry, end: trades[1].exit, label: "MON-1", footageStart: trades[1].entry });
  await page.reload();

  const header = () => page.locator("header.review-header");
  const open = async (instrument) => {
    await page.locator("tr.lib-row--open", { hasText: instrument }).click();
    await header().waitFor();
  };
  const place = async () => (await header().innerText()).match(/(\d+) of (\d+)/)?.[0] ?? "";
  // Each element's position and state by its source, whatever order the tiles take.
  const media = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("video, audio")].map((m) => [
    decodeURIComponent(m.currentSrc || m.src).match(/(monitor-\d|desktop)\.(mp4|m4a)$/)?.[1],
    { t: m.currentTime, paused: m.paused, ready: m.readyState, seeking: m.seeking, d: m.duration },
  ])));
  const offPage = () => page.locator("body").click({ position: { x: 5, y: 990 } });

  // Stepping from p2 (the newest, "1 of 2"): not from a notes field, never with Alt, and from a
  // focused button.
  await open("ES");
  w.check((await place()) === "1 of 2", `the newest trade reads "1 of 2" (${await place()})`);
  await page.getByLabel("General Assessment").focus();
  await page.keyboard.press("Control+ArrowRight");
  await sleep(400);
  w.check((await place()) === "1 of 2", "Ctrl+→ in a notes field does not step");
  const play = page.getByRole("button", { name: "Play", exact: true });
  await play.focus();
  await page.keyboard.press("Alt+Control+ArrowRight");
  await sleep(400);
  w.check((await place()) === "1 of 2", "Alt+Ctrl+→ does not step");
  w.check(w.tracked("review_nav").length === 0, "and neither sends review_nav");
  await play.focus();
  await page.keyboard.press("Control+ArrowRight");
  await until("the next trade", async () => (await place()) === "2 of 2", 5000).catch(() => null);
  w.check((await place()) === "2 of 2" && (await header().innerText()).includes("MNQ"), "Ctrl+→ with the Play button focused opens the next trade");
  const nav = w.tracked("review_nav");
  w.check(nav.length === 1 && JSON.stringify(nav[0].args.props) === '{"direction":"next","via":"hotkey"}', `review_nav ${nav.map((m) => JSON.stringify(m.args.props)).join(" ")}`);

  // Clip time 5: the feed whose footage starts 2.0 s later is 3.0 s into its file.
  const metadata = async () => until("every feed's metadata", async () => {
    const m = await media();
    return Object.keys(m).length === 4 && Object.values(m).every((x) => x.ready >= 1) ? m : null;
  }, 20000);
  await metadata();
  const settled = async (what) => until(what, async () => {
    const m = await media();
    return Object.values(m).every((x) => !x.seeking && x.ready >= 2) ? m : null;
  }, 5000).catch(() => media());
  await offPage();
  await page.keyboard.press("ArrowRight");
  let m = await settled("the seek to 5");
  const at = (x) => `${x.toFixed(3)}`;
  w.check(Math.abs(m["monitor-1"].t - 5) < 0.05 && Math.abs(m["monitor-2"].t - 3) < 0.05 && Math.abs(m["monitor-3"].t - 1.5) < 0.05,
    `at clip time 5 the feeds stand at ${at(m["monitor-1"].t)}, ${at(m["monitor-2"].t)} (2.0 s later: 3.0) and ${at(m["monitor-3"].t)} (3.5 s later: 1.5)`);
  const code = async () => (await page.locator(".deck-timecode").innerText()).replace(/\s+/g, " ");
  w.check((await code()).startsWith("0:05 / 0:15"), `the time code reads ${await code()}`);
  await sleep(300);
  await w.shot("walk-review-playback.png");

  // E: 3 s before IN, clip time 1, before the later feeds start: they show their first frame.
  await page.keyboard.press("e");
  await until("at E", async () => Math.abs((await media())["monitor-1"].t - 1) < 0.05, 3000).catch(() => null);
  m = await settled("the seek to 1");
  w.check(Math.abs(m["monitor-1"].t - 1) < 0.05, `E jumps 3 s before IN (${at(m["monitor-1"].t)})`);
  w.check(m["monitor-2"].t === 0 && m["monitor-3"].t === 0, `at clip time 1 the later feeds stand at their first frame (${at(m["monitor-2"].t)}, ${at(m["monitor-3"].t)})`);
  await page.keyboard.press("x");
  await until("at X", async () => Math.abs((await media())["monitor-1"].t - 6) < 0.05, 3000).catch(() => null);
  m = await settled("the seek to 6");
  w.check(Math.abs(m["monitor-1"].t - 6) < 0.05 && Math.abs(m["monitor-2"].t - 4) < 0.05, `X jumps 3 s before OUT (${at(m["monitor-1"].t)}, feed 2 at ${at(m["monitor-2"].t)})`);

  // One clip held back at the bridge's /asset/: each case on a new document, so that the clip is
  // fetched again.
  const heldClip = "monitor-3.mp4";
  const held = [];
  await page.route((url) => url.pathname.startsWith("/asset/") && decodeURIComponent(url.pathname).endsWith(`/${heldClip}`), (route) => held.push(route));
  const release = async () => {
    for (const route of held.splice(0)) await route.continue().catch(() => {});
  };
  const dropHeld = async () => {
    for (const route of held.splice(0)) await route.abort().catch(() => {});
  };
  // Opens p1 on a new document and records every element's play and canplay, and the press of Play.
  const openHeld = async () => {
    await dropHeld();
    await page.reload();
    await open("MNQ");
    await until("the held clip requested", () => held.length > 0, 10000);
    // Only the held clip is left to wait for.
    await until("the other feeds ready", async () => {
      const x = await media();
      return Object.keys(x).length === 4 && Object.entries(x).every(([k, v]) => k === "monitor-3" || v.ready >= 3);
    }, 15000);
    await page.evaluate(() => {
      window.__events = [];
      for (const el of document.querySelectorAll("video, audio"))
        for (const type of ["play", "canplay", "error", "seeking"])
          el.addEventListener(type, () => window.__events.push({ src: decodeURIComponent(el.currentSrc || el.src).split("/").pop(), type, at: performance.now() }));
      document.addEventListener("click", (e) => {
        if (e.target instanceof Element && e.target.closest('button[aria-label="Play"]')) window.__pressed = performance.now();
      }, true);
    });
    await offPage();
  };
  const events = () => page.evaluate(() => ({ pressed: window.__pressed, list: window.__events }));
  const playsOf = (ev) => ev.list.filter((e) => e.type === "play");

  // Released 1.5 s after Play: nothing starts before the held clip can play, then all do.
  await openHeld();
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await sleep(1500);
  let ev = await events();
  w.check(playsOf(ev).length === 0 && Object.values(await media()).every((x) => x.paused), "with one clip held back, Play starts nothing");
  await release();
  await until("all playing", async () => Object.values(await media()).every((x) => !x.paused), 10000).catch(() => null);
  ev = await events();
  const ready = ev.list.find((e) => e.src === heldClip && e.type === "canplay");
  const firstPlay = Math.min(...playsOf(ev).map((e) => e.at));
  w.check(ready !== undefined && playsOf(ev).length === 4 && firstPlay >= ready.at,
    `once it can play all four start (${playsOf(ev).length} started, ${ready ? (firstPlay - ready.at).toFixed(0) : "?"} ms after its canplay, ${(firstPlay - ev.pressed).toFixed(0)} ms after the press)`);
  w.check(firstPlay - ev.pressed < 5000, "before the 5 s wait ran out");
  w.check(w.tracked("clip_played").length >= 1, "the press sends clip_played");

  // Never answered: all start 5,000 ms after the press. From clip time 5, where the held feed
  // (3.5 s later) is due 1.5 s into its file.
  await openHeld();
  await page.keyboard.press("ArrowRight");
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await until("the others playing", async () => playsOf(await events()).length >= 3, 12000).catch(() => null);
  ev = await events();
  const starts = playsOf(ev).map((e) => e.at - ev.pressed);
  w.check(starts.length === 4 && Math.min(...starts) >= 5000,
    `a clip never answered: every element starts after ${starts.map((s) => s.toFixed(0)).join(", ")} ms (the wait is 5,000)`);
  const afterWait = await media();
  w.check(["monitor-1", "monitor-2", "desktop"].every((k) => !afterWait[k].paused) && afterWait["monitor-3"].ready === 0,
    "the ready ones play while the held one still has nothing");
  // Answered late: it joins at the clock, and the others go on from where they are.
  const beforeLate = afterWait["monitor-1"].t;
  await release();
  // Its seek, and the others' moves to it, take what they take; the clips' end bounds the wait.
  const late = await until("every feed playing again", async () => {
    const x = await media();
    if (x["monitor-1"].t > SECS - 2) return x;
    return Object.values(x).every((v) => !v.paused && !v.seeking && v.ready >= 3) ? x : null;
  }, 20000).catch(() => media());
  w.check(late["monitor-1"].t >= beforeLate && late["monitor-1"].t <= SECS - 2,
    `once the held clip comes late every feed plays on (${beforeLate.toFixed(2)} → ${late["monitor-1"].t.toFixed(2)}${late["monitor-1"].t > SECS - 2 ? ", not settled before the end" : ""})`);
  // A busy machine's slow seeks can leave a feed off for a moment after the join: it counts as
  // at the clock once two samples in a row are within 0.15 s + one frame.
  const seeksBefore = (await events()).list.filter((e) => e.type === "seeking").length;
  const lags = [];
  for (let i = 0; i < 8 && !(lags.length >= 2 && lags.slice(-2).every((l) => l <= 0.15 + 1 / 30)); i++) {
    await sleep(300);
    const x = await media();
    if (x["monitor-1"].t > SECS - 0.5) break;
    lags.push(Math.abs(x["monitor-1"].t - 3.5 - x["monitor-3"].t));
  }
  const seeks = (await events()).list.filter((e) => e.type === "seeking").length - seeksBefore;
  w.check(lags.length >= 2 && lags.slice(-2).every((l) => l <= 0.15 + 1 / 30),
    `and it plays at the clock (${lags.map((l) => (l * 1000).toFixed(0)).join(", ")} ms off; ${seeks} resync seeks meanwhile)`);

  // A pause during the wait: nothing starts later.
  await openHeld();
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await sleep(1000);
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await sleep(5500);
  ev = await events();
  w.check(playsOf(ev).length === 0 && Object.values(await media()).every((x) => x.paused), "Pause 1 s into the wait: nothing has started 6.5 s after Play");
  w.check((await page.getByRole("button", { name: "Play", exact: true }).count()) === 1, "and the button reads Play");
  await page.unrouteAll({ behavior: "ignoreErrors" });
  await dropHeld();

  // A clip file deleted: its tile says so, and the message moves with its feed.
  rmSync(feeds[1]);
  await page.reload();
  await open("MNQ");
  const failedTiles = async () => page.locator(".feed-tile", { has: page.locator(".feed-failed") }).locator("video").evaluateAll((vs) => vs.map((v) => v.getAttribute("aria-label")));
  await until("the failed tile", async () => (await failedTiles()).length === 1, 10000).catch(() => null);
  w.check((await failedTiles()).join() === "MON-2", `a deleted clip: "Clip file missing or unreadable" on ${(await failedTiles()).join() || "no tile"}`);
  const tileOrder = async () => (await page.locator(".feed-tile video").evaluateAll((vs) => vs.map((v) => v.getAttribute("aria-label")))).join(",");
  const chips = page.locator(".feed-chips .feed-chip");
  await chips.nth(0).dragTo(chips.nth(2));
  await until("reordered", async () => (await tileOrder()) === "MON-2,MON-3,MON-1", 5000).catch(() => null);
  w.check((await tileOrder()) === "MON-2,MON-3,MON-1", `after a reorder the tiles read ${await tileOrder()}`);
  w.check((await failedTiles()).join() === "MON-2" && (await page.locator(".feed-failed").count()) === 1, `and the message stays on MON-2 (${(await failedTiles()).join()})`);
  w.check(!(await page.getByRole("button", { name: "Play", exact: true }).isDisabled()), "one feed left playing: Play stays enabled");

  // Every clip file deleted: Play, Restart and the jumps are off.
  rmSync(feeds[0]);
  rmSync(feeds[2]);
  await page.reload();
  await open("MNQ");
  await until("three failed tiles", async () => (await failedTiles()).length === 3, 10000).catch(() => null);
  w.check((await failedTiles()).length === 3, `every clip deleted: ${(await failedTiles()).length} tiles read "Clip file missing or unreadable"`);
  const off = [];
  for (const name of ["Play", "Restart", "Jump to entry (E)", "Jump to exit (X)"])
    if (await page.getByRole("button", { name, exact: true }).isDisabled()) off.push(name);
  w.check(off.length === 4, `Play, Restart and the jumps are disabled (${off.join(", ")})`);
}, {
  // Three connected monitors, so that every feed can be moved.
  before: () => {
    for (const name of ["MON-A", "MON-B"]) execFileSync("xrandr", ["--delmonitor", name], { stdio: "ignore" });
    for (const [name, x, primary] of [["MON-A", 0, "screen"], ["MON-B", 1280, "none"], ["MON-C", 2560, "none"]])
      execFileSync("xrandr", ["--setmonitor", name, `1280/339x1080/286+${x}+0`, primary], { stdio: "ignore" });
  },
});
