// The Review's drift over long footage: one trade of three 100 s 720p30 feeds whose footage
// starts 0, 2.0 and 3.5 s apart, each with its frame number as a block strip and its footage
// time burnt in, plus a desktop sound track. 60 s at 1x from clip time 5, then 20 s at 4x: every
// presented pair within 0.15 s + one frame, the figures and the resync seeks reported. Then
// pictures of the review: three feeds on one time code, the 1100 px layout, the side collapsed.
// Not one of the suite's walks (about 130 s, and its 4x part rarely holds the bound: a frame is
// presented at most once per display refresh, 66.7 ms of clip time at 4x, each feed may stand
// up to 0.15 s off the master without a correction, so two of them up to 0.3 s apart, and a
// busy page presents late; decoding itself is not the limit, ffmpeg decodes these clips at
// several hundred frames a second per core): run it by hand with the walks' arguments, inside
// the test services:
//   scripts/with-test-services node src/tests/walks/measure-review-drift.mjs \
//     build/release/src/velto web /tmp/drift-shots
import { join } from "node:path";
import { STRIP, insertClip, insertTrades, makeClips, makeMarkedClips } from "./seed.mjs";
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

// In the page: per feed the presented frame's media time (requestVideoFrameCallback) and, at
// most every STRIP_MS, the frame number read off its strip (reading a 720p frame back costs the
// page, so not on every frame); a sample of every feed's position on the clip time every
// SAMPLE_MS while `on`, marked when a feed dropped a frame since the last one; each seek issued
// meanwhile with where it aimed against the master, how long it took and where the feed stood
// when it landed and 300 ms later; the "waiting" stalls per feed.
function instrument({ offsets, strip, sampleMs, stripMs }) {
  const keyOf = (v) => decodeURIComponent(v.currentSrc || v.src).match(/(monitor-\d|desktop)\.(mp4|m4a)$/)?.[1];
  const canvas = document.createElement("canvas");
  canvas.width = strip.blocks * strip.width;
  canvas.height = 1;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const s = { on: false, samples: [], seeks: [], waits: {}, reads: 0, agree: 0, rvfc: false };
  const dropped = (f) => f.v.getVideoPlaybackQuality?.().droppedVideoFrames ?? 0;
  const feeds = [...document.querySelectorAll("video")].map((v) => ({ key: keyOf(v), v, media: null, read: 0 }));
  // The engine's master: the feed that ends last on the clip time.
  const clip = (f) => f.off + f.v.currentTime;
  let master = null;
  for (const f of feeds) {
    f.off = offsets[f.key] ?? 0;
    f.dropped = dropped(f);
    s.waits[f.key] = 0;
    if (!master || f.off + f.v.duration > master.off + master.v.duration) master = f;
  }
  s.master = master.key;
  // The sound track is on the same clock, and its seeks cost the page as much.
  const sound = [...document.querySelectorAll("audio")].map((v) => ({ key: keyOf(v), v, off: offsets[keyOf(v)] ?? 0 }));
  for (const f of [...feeds, ...sound]) {
    const { v } = f;
    let seek = null;
    // Where a seek aims is taken as it is set: its "seeking" event comes later on a busy page.
    const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
    Object.defineProperty(v, "currentTime", {
      configurable: true,
      get: () => position.get.call(v),
      set: (t) => {
        if (s.on) {
          seek = { key: f.key, at: performance.now(), aim: f.off + t - clip(master) };
          s.seeks.push(seek);
        }
        position.set.call(v, t);
      },
    });
    v.addEventListener("seeked", () => {
      const x = seek;
      seek = null;
      if (!x) return;
      x.took = performance.now() - x.at;
      x.landed = clip(f) - clip(master);
      setTimeout(() => {
        x.later = clip(f) - clip(master);
      }, 300);
    });
  }
  for (const f of feeds) {
    const { v } = f;
    v.addEventListener("waiting", () => {
      if (s.on) s.waits[f.key] += 1;
    });
    if (typeof v.requestVideoFrameCallback === "function") {
      s.rvfc = true;
      const onFrame = (now, meta) => {
        f.media = meta.mediaTime;
        if (s.on && now - f.read >= stripMs) {
          f.read = now;
          g.drawImage(v, 0, v.videoHeight - strip.height / 2, canvas.width, 1, 0, 0, canvas.width, 1);
          const px = g.getImageData(0, 0, canvas.width, 1).data;
          let n = 0;
          for (let i = 0; i < strip.blocks; i++) if (px[(i * strip.width + strip.width / 2) * 4] > 128) n += 2 ** i;
          s.reads += 1;
          if (n === Math.round(meta.mediaTime * 30)) s.agree += 1;
        }
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    }
  }
  setInterval(() => {
    const now = feeds.map(dropped);
    const dropping = feeds.some((f, i) => now[i] > f.dropped);
    feeds.forEach((f, i) => {
      f.dropped = now[i];
    });
    if (!s.on) return;
    // Each feed on the clip time: its offset plus the presented frame's time.
    const at = feeds.map((f) => f.off + (f.media ?? f.v.currentTime));
    const ct = feeds.map(clip);
    s.samples.push({
      byTime: Math.max(...ct) - Math.min(...ct),
      drift: Math.max(...at) - Math.min(...at),
      dropping,
      stalled: feeds.some((f) => f.v.paused || f.v.seeking || f.v.readyState < 3),
    });
  }, sampleMs);
  window.__drift = s;
}

await walk("review-drift", async (w) => {
  const page = w.page;
  insertTrades(w, [trade]);
  const dir = join(w.data, "clips", trade.id);
  const made = Date.now();
  const [sound, ...feeds] = await Promise.all([
    makeClips([[join(dir, "desktop.m4a"), { secs: SECS, soundOnly: true }]]).then((x) => x[0]),
    ...(await makeMarkedClips(Object.entries(offsets).map(([source, footage]) => [join(dir, `${source}.mp4`), { secs: SECS, footage }]))),
  ]);
  console.log(`note: the clips took ${((Date.now() - made) / 1000).toFixed(1)} s to make`);
  Object.keys(offsets).forEach((source, i) => {
    const start = t0 + offsets[source] * 1000;
    insertClip(w, { tradeId: trade.id, sourceId: source, path: feeds[i], start, end: start + SECS * 1000, label: `MON-${i + 1}`, footageStart: start });
  });
  insertClip(w, { tradeId: trade.id, sourceId: "audio-desktop", path: sound, start: t0, end: t0 + SECS * 1000, label: "Desktop audio", kind: "audio", footageStart: t0 });
  await page.reload();
  await page.locator("tr.lib-row--open", { hasText: "MNQ" }).click();
  await page.locator("header.review-header").waitFor();

  const media = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("video, audio")].map((m) => [
    decodeURIComponent(m.currentSrc || m.src).match(/(monitor-\d|desktop)\.(mp4|m4a)$/)?.[1],
    { t: m.currentTime, paused: m.paused, ready: m.readyState, seeking: m.seeking, d: m.duration },
  ])));
  const metadata = await until("every feed's metadata", async () => {
    const m = await media();
    return Object.keys(m).length === 4 && Object.values(m).every((x) => x.ready >= 1) ? m : null;
  }, 30000);
  w.check(Object.values(metadata).every((x) => Math.abs(x.d - SECS) < 0.5), `three feeds and a sound track of ${SECS} s (${Object.entries(metadata).map(([k, x]) => `${k} ${x.d.toFixed(2)}`).join(", ")})`);
  await page.evaluate(instrument, { offsets, strip: STRIP, sampleMs: SAMPLE_MS, stripMs: STRIP_MS });

  const offPage = () => page.locator("body").click({ position: { x: 5, y: 990 } });
  // E: clip time 5, every element settled there.
  const toFive = async () => {
    await offPage();
    await page.keyboard.press("e");
    return until("the feeds at clip time 5", async () => {
      const m = await media();
      const placed = Object.entries(offsets).every(([k, o]) => Math.abs(m[k].t - (5 - o)) < 0.05);
      return placed && Object.values(m).every((x) => !x.seeking && x.ready >= 3) ? m : null;
    }, 15000);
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
    await page.getByRole("button", { name: `${rate}×`, exact: true }).click();
    await offPage();
    const from = (await media())["monitor-1"].t;
    await page.keyboard.press("Space");
    await until("every element playing", async () => Object.values(await media()).every((x) => !x.paused), 10000);
    await page.evaluate(() => {
      Object.assign(window.__drift, { on: true, samples: [], seeks: [], reads: 0, agree: 0 });
      for (const k of Object.keys(window.__drift.waits)) window.__drift.waits[k] = 0;
    });
    const quality = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("video")].map((v) => [
      decodeURIComponent(v.currentSrc).match(/monitor-\d/)?.[0], v.getVideoPlaybackQuality().droppedVideoFrames])));
    const droppedBefore = await quality();
    await sleep(secs * 1000);
    await page.evaluate(() => {
      window.__drift.on = false;
    });
    // The last seek's "300 ms later".
    await sleep(400);
    const s = await page.evaluate(() => {
      const { samples, seeks, waits, reads, agree, rvfc, master } = window.__drift;
      return { samples, seeks, waits, reads, agree, rvfc, master };
    });
    const droppedAfter = await quality();
    await page.keyboard.press("Space");
    await until("paused", async () => Object.values(await media()).every((x) => x.paused), 5000);
    const to = (await media())["monitor-1"].t;
    const clean = s.samples.filter((x) => !x.dropping);
    const over = clean.filter((x) => x.drift > BOUND).length;
    const overDropping = s.samples.filter((x) => x.dropping && x.drift > BOUND).length;
    const inFrame = s.samples.filter((x) => x.drift <= FRAME + 1e-6).length;
    const dropped = Object.keys(droppedAfter).map((k) => `${k} ${droppedAfter[k] - droppedBefore[k]}`).join(", ");
    const sec = (x) => (x === undefined ? "?" : `${x >= 0 ? "+" : ""}${x.toFixed(3)} s`);
    const seekList = s.seeks.map((x) => `${x.key} aimed ${sec(x.aim)}, ${x.took === undefined ? "unfinished" : `${x.took.toFixed(0)} ms`}, landed ${sec(x.landed)}, then ${sec(x.later)}`);
    console.log(`figures ${rate}x over ${secs} s (${s.samples.length} samples every ${SAMPLE_MS} ms, master ${s.master}):`
      + ` by presented frame (${s.rvfc ? "requestVideoFrameCallback's mediaTime" : "currentTime"}) ${figures(s.samples.map((x) => x.drift))};`
      + ` by currentTime ${figures(s.samples.map((x) => x.byTime))};`
      + ` ${inFrame} of ${s.samples.length} within one frame (${ms(FRAME)});`
      + ` ${s.samples.length - clean.length} samples with a dropped frame (${figures(s.samples.filter((x) => x.dropping).map((x) => x.drift))}, ${overDropping} over ${ms(BOUND)}),`
      + ` ${clean.length} without (${figures(clean.map((x) => x.drift))}, ${over} over);`
      + ` ${s.seeks.length} resync seeks (${[...new Set([...Object.keys(offsets), "desktop"])].map((k) => `${k} ${s.seeks.filter((x) => x.key === k).length}`).join(", ")}); "waiting" ${Object.entries(s.waits).map(([k, n]) => `${k} ${n}`).join(", ")};`
      + ` ${s.samples.filter((x) => x.stalled).length} samples with a feed paused, seeking or short of data;`
      + ` clock ${from.toFixed(2)} → ${to.toFixed(2)}; dropped frames ${dropped};`
      + ` strip read on ${s.reads} presented frames, ${s.agree} agree with mediaTime`);
    // Where each resync seek aimed and landed, against the master on the clip time (− behind).
    for (const line of seekList) console.log(`  seek: ${line}`);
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
  bounded("1x", one, 60);
  w.check(one.to - one.from > 30, `1x: the clock ran on (${one.from.toFixed(2)} → ${one.to.toFixed(2)})`);
  if (one.rvfc) w.check(one.reads > 0 && one.agree >= one.reads * 0.9, `1x: the strip of the presented frames reads their media time (${one.agree} of ${one.reads})`);

  const four = await measure(4, 20);
  bounded("4x", four, 20);
  w.check(four.to - four.from > 40, `4x: the clock ran at a multiple of the wall clock (${four.from.toFixed(2)} → ${four.to.toFixed(2)})`);

  // Pictures: at clip time 5 every feed shows the same time code.
  await toFive();
  await sleep(500);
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
});
