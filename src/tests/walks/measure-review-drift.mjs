// The Review's drift over long footage: one trade of three 100 s 720p30 feeds whose footage
// starts 0, 2.0 and 3.5 s apart, made by the recorder's encode path and the clip cutter, each
// showing the frame number of the trade's clock as the test X client's counter strip, with the
// desktop sound muxed in, plus the desktop sound track. 60 s at 1x from clip time 5, then 20 s at 4x: every
// presented pair within 0.15 s + one frame, the figures and the resync seeks reported. Then
// pictures of the review: three feeds on one frame number, the 1100 px layout, the side collapsed.
// Not one of the suite's walks (about 130 s, and its 4x part does not always hold the bound: a
// frame is presented at most once per display refresh, 66.7 ms of clip time at 4x, each feed may
// stand up to 0.15 s off the master without a correction, so two of them up to 0.3 s apart, and
// a busy page presents late): run it by hand with the walks' arguments, inside the test services:
//   scripts/with-test-services node src/tests/walks/measure-review-drift.mjs \
//     build/release/src/velto web /tmp/drift-shots
// With VELTO_DRIFT_ENGINE=webkit it measures the program's own WebKitGTK window instead (its
// clips come from the media server, another origin, so the strip can't be read back there; the
// presented frames' media times still are).
import { join } from "node:path";
import { chromiumPage, instrument, openInOwnWindow, ownWindowPage, reviewMedia, shootOwnWindow } from "./review-kit.mjs";
import { STRIP, insertClip, insertTrades, makeClips } from "./seed.mjs";
import { sleep, until, walk } from "./walk.mjs";

const t0 = Date.UTC(2025, 2, 10, 14, 31, 0);
const SECS = 100;
const FRAME = 1 / 30;
const BOUND = 0.15 + FRAME;
const offsets = { "monitor-1": 0, "monitor-2": 2.0, "monitor-3": 3.5 };
// The entry at clip time 8, so that E (3 s before IN) lands at 5.
const trade = { id: "d1", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: t0 + 8000, exit: t0 + 90000, pnl: 12.5 };
// Positions are read from the page this often.
const SAMPLE_MS = 200;
// The strip of a feed is read at most this often.
const STRIP_MS = 150;

// Where the review plays: headless Chromium on the test bridge, or with VELTO_DRIFT_ENGINE=webkit
// the program's own WebKitGTK window through its test hook, asset protocol and all.
const engine = process.env.VELTO_DRIFT_ENGINE === "webkit" ? "webkit" : "chromium";

await walk("review-drift", async (w) => {
  insertTrades(w, [trade]);
  const dir = join(w.data, "clips", trade.id);
  const made = Date.now();
  const [sound, ...feeds] = await makeClips([
    [join(dir, "desktop.m4a"), { secs: SECS, soundOnly: true }],
    ...Object.entries(offsets).map(([source, footage]) => [join(dir, `${source}.mp4`), { secs: SECS, footage, size: "1280x720" }]),
  ]);
  console.log(`note: the clips took ${((Date.now() - made) / 1000).toFixed(1)} s to make`);
  Object.keys(offsets).forEach((source, i) => {
    const start = t0 + offsets[source] * 1000;
    insertClip(w, { tradeId: trade.id, sourceId: source, path: feeds[i], start, end: start + SECS * 1000, label: `MON-${i + 1}`, footageStart: start });
  });
  insertClip(w, { tradeId: trade.id, sourceId: "audio-desktop", path: sound, start: t0, end: t0 + SECS * 1000, label: "Desktop audio", kind: "audio", footageStart: t0 });
  let ui;
  if (engine === "chromium") {
    await w.page.reload();
    await w.page.locator("tr.lib-row--open", { hasText: "MNQ" }).click();
    await w.page.locator("header.review-header").waitFor();
    ui = chromiumPage(w.page);
  } else {
    ui = ownWindowPage(w);
    await openInOwnWindow(ui, "MNQ");
    // The window's size, which the tiles' size follows.
    console.log(`note: the own window's page is ${await ui.run(() => `${innerWidth}x${innerHeight}`)}`);
  }

  const media = () => reviewMedia(ui);
  let seen = null;
  const metadata = await until("every feed's metadata", async () => {
    const m = (seen = await media());
    return Object.keys(m).length === 4 && Object.values(m).every((x) => x.ready >= 1) ? m : null;
  }, 30000).catch(async (e) => {
    const shown = await ui.run(() => document.body.innerHTML.slice(0, 3000)).catch((x) => String(x));
    if (engine === "webkit") await shootOwnWindow(w, "walk-review-drift-webkit-failed.png").catch(() => {});
    throw new Error(`${e.message}: ${JSON.stringify(seen)}; the page shows: ${shown}`);
  });
  w.check(Object.values(metadata).every((x) => Math.abs(x.d - SECS) < 0.5), `${engine}: three feeds and a sound track of ${SECS} s (${Object.entries(metadata).map(([k, x]) => `${k} ${x.d.toFixed(2)}`).join(", ")})`);
  await ui.run(instrument, { offsets, strip: STRIP, sampleMs: SAMPLE_MS, stripMs: STRIP_MS });

  // E: clip time 5, every element settled there.
  const toFive = async () => {
    await ui.press("e");
    let m = null;
    return until("the feeds at clip time 5", async () => {
      m = await media();
      const placed = Object.entries(offsets).every(([k, o]) => Math.abs(m[k].t - (5 - o)) < 0.05);
      // WebKitGTK stays at have-current-data after a seek while paused.
      return placed && Object.values(m).every((x) => !x.seeking && x.ready >= (engine === "webkit" ? 2 : 3)) ? m : null;
    }, 15000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(m)}`);
    });
  };
  const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
  const ms = (s) => `${(s * 1000).toFixed(1)} ms`;
  const figures = (xs) => {
    const d = [...xs].sort((a, b) => a - b);
    return `p50 ${ms(pct(d, 50) ?? 0)}, p95 ${ms(pct(d, 95) ?? 0)}, max ${ms(d.at(-1) ?? 0)}`;
  };

  // Plays for `secs` at the chosen speed from clip time 5 and returns the samples taken.
  const measure = async (rate, secs) => {
    await toFive();
    await ui.click(`${rate}×`);
    const from = (await media())["monitor-1"].t;
    await ui.run(() => {
      window.__drift.events = [];
      window.__drift.started = performance.now();
    });
    await ui.press(" ");
    await until("every element playing", async () => Object.values(await media()).every((x) => !x.paused), 10000);
    await ui.run(() => {
      Object.assign(window.__drift, { on: true, samples: [], seeks: [], reads: 0, agree: 0 });
      for (const k of Object.keys(window.__drift.waits)) window.__drift.waits[k] = 0;
    });
    const quality = () => ui.run(() => Object.fromEntries([...document.querySelectorAll("video")].map((v) => [
      decodeURIComponent(v.currentSrc).match(/monitor-\d/)?.[0], v.getVideoPlaybackQuality?.().droppedVideoFrames ?? 0])));
    const droppedBefore = await quality();
    await sleep(secs * 1000);
    await ui.run(() => {
      window.__drift.on = false;
    });
    // The last seek's "300 ms later".
    await sleep(400);
    const s = await ui.run(() => {
      const { samples, seeks, waits, reads, agree, rvfc, master, stripError, events } = window.__drift;
      return { samples, seeks, waits, reads, agree, rvfc, master, stripError, events };
    });
    const droppedAfter = await quality();
    await ui.press(" ");
    await until("paused", async () => Object.values(await media()).every((x) => x.paused), 5000);
    const to = (await media())["monitor-1"].t;
    const clean = s.samples.filter((x) => !x.dropping);
    const over = clean.filter((x) => x.drift > BOUND).length;
    const overDropping = s.samples.filter((x) => x.dropping && x.drift > BOUND).length;
    const inFrame = s.samples.filter((x) => x.drift <= FRAME + 1e-6).length;
    const dropped = Object.keys(droppedAfter).map((k) => `${k} ${droppedAfter[k] - droppedBefore[k]}`).join(", ");
    const sec = (x) => (x === undefined ? "?" : `${x >= 0 ? "+" : ""}${x.toFixed(3)} s`);
    const seekList = s.seeks.map((x) => `${x.key} aimed ${sec(x.aim)}, ${x.took === undefined ? "unfinished" : `${x.took.toFixed(0)} ms`}, landed ${sec(x.landed)}, then ${sec(x.later)}`);
    console.log(`figures ${engine} ${rate}x over ${secs} s (${s.samples.length} samples every ${SAMPLE_MS} ms, master ${s.master}):`
      + ` by presented frame (${s.rvfc ? "requestVideoFrameCallback's mediaTime" : "currentTime"}) ${figures(s.samples.map((x) => x.drift))};`
      + ` by currentTime ${figures(s.samples.map((x) => x.byTime))};`
      + ` ${inFrame} of ${s.samples.length} within one frame (${ms(FRAME)});`
      + ` ${s.samples.length - clean.length} samples with a dropped frame (${figures(s.samples.filter((x) => x.dropping).map((x) => x.drift))}, ${overDropping} over ${ms(BOUND)}),`
      + ` ${clean.length} without (${figures(clean.map((x) => x.drift))}, ${over} over);`
      + ` ${s.seeks.length} resync seeks (${[...new Set([...Object.keys(offsets), "desktop"])].map((k) => `${k} ${s.seeks.filter((x) => x.key === k).length}`).join(", ")}); "waiting" ${Object.entries(s.waits).map(([k, n]) => `${k} ${n}`).join(", ")};`
      + ` ${s.samples.filter((x) => x.stalled).length} samples with a feed paused, seeking or short of data;`
      + ` clock ${from.toFixed(2)} → ${to.toFixed(2)}; dropped frames ${dropped};`
      + (s.stripError ? ` the strip could not be read (${s.stripError})` : ` strip read on ${s.reads} presented frames, ${s.agree} agree with mediaTime`));
    // Where each resync seek aimed and landed, against the master on the clip time (− behind).
    for (const line of seekList) console.log(`  seek: ${line}`);
    if (to - from < secs * rate * 0.5) for (const line of s.events) console.log(`  event: ${line}`);
    for (const x of s.samples.filter((x) => x.drift > BOUND)) console.log(`  over: ${(x.drift * 1000).toFixed(1)} ms${x.dropping ? " (dropping)" : ""}: ${x.feeds}`);
    return { ...s, clean, over, from, to };
  };

  // Every presented pair sampled while no feed dropped a frame is held to the bound; the samples
  // with a dropped frame (the machine not decoding in time) are reported above, and may not be
  // most of them.
  const bounded = (name, r, secs) => {
    const due = (secs * 1000) / SAMPLE_MS;
    w.check(r.samples.length >= due / 2, `${name}: ${r.samples.length} samples over ${secs} s (${due} due; a busy page takes fewer)`);
    w.check(r.clean.length >= r.samples.length / 2, `${name}: ${r.clean.length} of ${r.samples.length} samples without a dropped frame`);
    const worst = Math.max(0, ...r.clean.map((x) => x.drift));
    w.check(r.over === 0, `${name}: no presented pair more than 0.15 s + one frame apart (${r.over} of ${r.clean.length} over, worst ${ms(worst)})`);
  };

  // 1x: the clip time moves at the wall clock's pace.
  const one = await measure(1, 60);
  bounded(`${engine} 1x`, one, 60);
  w.check(one.to - one.from > 30, `1x: the clock ran on (${one.from.toFixed(2)} → ${one.to.toFixed(2)})`);
  if (one.rvfc && !one.stripError) w.check(one.reads > 0 && one.agree >= one.reads * 0.9, `1x: the strip of the presented frames reads their media time (${one.agree} of ${one.reads})`);

  const four = await measure(4, 20);
  bounded(`${engine} 4x`, four, 20);
  w.check(four.to - four.from > 40, `4x: the clock ran at a multiple of the wall clock (${four.from.toFixed(2)} → ${four.to.toFixed(2)})`);

  // Pictures: at clip time 5 every feed shows the same frame number.
  await toFive();
  await sleep(500);
  if (engine === "webkit") {
    // The own window as the screen shows it; its smallest width is 1200 px, so no 1100 px layout.
    await shootOwnWindow(w, "walk-review-drift-webkit-three-feeds.png");
    await ui.click("Hide trade notes");
    const width = () => ui.run(() => document.querySelector("aside.review-side")?.getBoundingClientRect().width ?? null);
    await until("the side folded", async () => ((await width()) ?? Infinity) <= 40, 5000).catch(() => {});
    await sleep(800);
    await shootOwnWindow(w, "walk-review-drift-webkit-collapsed.png");
    const folded = await width();
    w.check(folded !== null && folded <= 40, `the collapsed side panel is a narrow strip (${folded?.toFixed(0)} px)`);
    return;
  }
  const page = w.page;
  await w.shot("walk-review-drift-three-feeds.png");
  await page.setViewportSize({ width: 1100, height: 900 });
  await sleep(800);
  await w.shot("walk-review-drift-1100.png");
  const stacked = await page.evaluate(() => getComputedStyle(document.querySelector(".review-body")).display);
  w.check(stacked === "flex", `at 1100 px the review stacks into one column (display ${stacked})`);
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.getByRole("button", { name: "Hide trade notes" }).click();
  await page.getByRole("button", { name: "Show trade notes" }).waitFor({ timeout: 5000 });
  await sleep(800);
  await w.shot("walk-review-drift-collapsed.png");
  const side = await page.locator("aside.review-side").boundingBox();
  w.check(side !== null && side.width <= 40, `the collapsed side panel is a narrow strip (${side?.width.toFixed(0)} px)`);
}, { ownWindow: engine === "webkit" });
