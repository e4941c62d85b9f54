// The Review of a trade the real recorder recorded: both monitors of the test display, each full of
// the test X client's noise (clips of 40 MB and more, as busy charts give), and the desktop sound
// (a tone played into the session's sink); a round trip posted through the local API and cut by
// the clip job, its clips with the sound muxed in. Played in headless Chromium through the test
// bridge, then in the program's own WebKitGTK window (its asset protocol on the media server):
// both feeds play on from the entry jump for 30 s with each one's presented frame moving on, no
// tile says "Clip file missing or unreadable", the feeds stay within 0.15 s + one frame of each
// other, and a jump to the exit and back to the entry plays on within 2 s each time. "One frame" is
// the longest frame of the recorded clips: a loaded machine captures fewer frames than asked for,
// and each then stands for longer.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, cpSync, existsSync, openSync, readdirSync, readSync, statSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { chromiumPage, instrument, openInOwnWindow, ownWindowPage, reviewMedia, shootOwnWindow } from "./review-kit.mjs";
import { fillPoster, settingsDoc, skip, sleep, until, walk } from "./walk.mjs";

const PLAY_SECS = 30;
// The Review's jump keys land this long before the entry or the exit.
const JUMP_LEAD = 3;
const MIN_CLIP_BYTES = 40 * 1000 * 1000;
// A walk folder kept from an earlier run (VELTO_WALK_KEEP=1): its trade is reviewed again, without
// recording anew.
const kept = process.env.VELTO_REVIEW_RECORDING;
// The engines that review it: headless Chromium, the own WebKitGTK window, or both.
const engines = (process.env.VELTO_REVIEW_ENGINES ?? "chromium,webkit").split(",");

// A tone of `secs` seconds, 48 kHz stereo, as a WAV file.
function writeTone(path, secs) {
  const rate = 48000;
  const frames = rate * secs;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 0.3 * 32767);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

// The top-level boxes of an MP4 file, read from their headers.
function topBoxes(path) {
  const fd = openSync(path, "r");
  const size = statSync(path).size;
  const out = [];
  const head = Buffer.alloc(16);
  try {
    for (let at = 0; at + 8 <= size;) {
      readSync(fd, head, 0, 16, at);
      let box = head.readUInt32BE(0);
      if (box === 1) box = Number(head.readBigUInt64BE(8));
      else if (box === 0) box = size - at;
      out.push(head.toString("latin1", 4, 8));
      if (box < 8) break;
      at += box;
    }
  } finally {
    closeSync(fd);
  }
  return out;
}

const ms = (text) => Date.parse(text.replace(/\.(\d{3})\d*/, ".$1"));
const iso = (t) => new Date(t).toISOString();

// Records the round trip: busy screens, the desktop sound, the fills through the local API, until the
// clip job has cut the trade.
async function record(w, row) {
  const page = w.page;
  if (spawnSync("pactl", ["info"]).status !== 0) skip("no PulseAudio session");
  const post = await fillPoster(w);

  // Busy screens on both monitors, and a tone on the desktop sound.
  const x = w.xclient();
  await x.send("open a 1920x1080+0+0 title=Chart A");
  await x.send("open b 1920x1080+1920+0 title=Chart B");
  await x.send("noise a 30");
  await x.send("noise b 30");
  const wav = join(w.tmp, "tone.wav");
  writeTone(wav, 420);
  const tone = spawn("paplay", ["--device=velto_sink", wav], { stdio: "ignore" });

  await w.tab("Record");
  const desktop = page.getByRole("checkbox", { name: /Record desktop audio/ });
  await desktop.check();
  await until("desktop audio in the stored settings", () => settingsDoc(w).record_desktop_audio === true, 10000);
  await w.startRecording();
  const recStart = Date.now();
  await w.tab("Library");

  // A round trip that starts 35 s into the recording (the clips' lead-in then lies inside it) and
  // lasts until each monitor has recorded enough for a clip of 40 MB: how fast that goes depends
  // on the frames the machine captures and encodes.
  await sleep(Math.max(0, recStart + 35000 - Date.now()));
  const entry = Date.now() - 1000;
  w.check(await post({ fill_id: "rec-open", instrument: "MNQ 03-25", account: "SIM-1", side: "buy", size: 1, price: 18000.25, timestamp: iso(entry) }) === 202, "the entry fill taken");
  const recorded = () => ["monitor-1", "monitor-2"].map((source) => {
    let bytes = 0;
    for (const session of readdirSync(join(w.data, "sessions"))) {
      const dir = join(w.data, "sessions", session, source);
      if (!existsSync(dir)) continue;
      for (const f of readdirSync(dir)) if (f.endsWith(".mp4")) bytes += statSync(join(dir, f)).size;
    }
    return bytes;
  });
  await sleep(20000);
  await until("40 MB of footage on each monitor", () => Math.min(...recorded()) >= MIN_CLIP_BYTES + 4e6, 240000).catch(() => null);
  const exit = Date.now();
  console.log(`note: the trade lasted ${((exit - entry) / 1000).toFixed(0)} s; footage so far ${recorded().map((b) => `${(b / 1e6).toFixed(1)} MB`).join(", ")}`);
  w.check(await post({ fill_id: "rec-close", instrument: "MNQ 03-25", account: "SIM-1", side: "sell", size: 1, price: 18004.5, timestamp: iso(exit) }) === 202, "the exit fill taken");
  await until("the trade row openable", async () => (await row.count()) === 1 && ((await row.getAttribute("class")) ?? "").includes("lib-row--open"), 120000);
  await x.send("still a");
  await x.send("still b");
  tone.kill("SIGTERM");
  await w.stopRecording();
}

await walk("review-recorded", async (w) => {
  const page = w.page;
  const row = page.locator("tr.lib-row:not(.lib-row--live)", { hasText: "MNQ" });
  if (kept) {
    await w.tab("Library");
    await until("the kept trade's row", async () => (await row.count()) === 1, 30000);
  } else {
    await record(w, row);
  }

  const [trade] = w.sql("SELECT id, entry_ts, exit_ts, clip_status FROM trades WHERE instrument = 'MNQ 03-25'");
  const clips = w.sql(`SELECT source_id, path, source_label, coalesce(footage_start_ts, start_ts) FROM clips WHERE trade_id = '${trade[0]}' ORDER BY source_id`);
  const screens = clips.filter((c) => c[0].startsWith("monitor-"));
  const sound = clips.filter((c) => c[0] === "audio-desktop");
  const mb = (path) => (statSync(path).size / 1e6).toFixed(1);
  w.check(screens.length === 2 && sound.length === 1, `the clip job cut both monitors and the desktop sound: ${clips.map((c) => `${c[0]} ${basename(c[1])} ${mb(c[1])} MB`).join(", ")}`);
  w.check(screens.every((c) => statSync(c[1]).size >= MIN_CLIP_BYTES), `each monitor's clip holds 40 MB or more (${screens.map((c) => `${mb(c[1])} MB`).join(", ")})`);
  for (const [source, path] of screens) {
    const boxes = topBoxes(path);
    w.check(boxes.indexOf("moov") >= 0 && boxes.indexOf("moov") < boxes.indexOf("mdat"), `${source}'s clip holds its movie box before its media (${boxes.join(", ")})`);
    const streams = execFileSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path], { encoding: "utf8" }).split("\n").filter(Boolean);
    w.check(streams.join(",") === "video,audio", `${source}'s clip carries the video and the desktop sound (${streams.join(", ")})`);
  }
  const frames = screens.map(([, path]) => execFileSync("/usr/bin/ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "packet=duration_time", "-of", "csv=p=0", path], { encoding: "utf8" })
    .split("\n").filter(Boolean).map(Number));
  const frame = Math.max(...frames.flat());
  const BOUND = 0.15 + frame;
  console.log(`note: ${frames.map((f, i) => `${screens[i][0]} ${f.length} frames, ${(f.length / f.reduce((a, b) => a + b, 0)).toFixed(1)} fps`).join("; ")}; longest frame ${(frame * 1000).toFixed(0)} ms, bound ${(BOUND * 1000).toFixed(0)} ms`);

  // The clip time starts at the earliest footage; each element stands behind it by its own start.
  const zero = Math.min(...clips.map((c) => ms(c[3])));
  const offsets = Object.fromEntries(clips.map((c) => [basename(c[1]).replace(/\.(mp4|m4a)$/, ""), (ms(c[3]) - zero) / 1000]));
  const inAt = (ms(trade[1]) - zero) / 1000;
  const outAt = (ms(trade[2]) - zero) / 1000;
  const screenKeys = screens.map((c) => basename(c[1]).replace(/\.mp4$/, ""));
  console.log(`note: offsets ${JSON.stringify(offsets)}, IN at ${inAt.toFixed(2)} s, OUT at ${outAt.toFixed(2)} s of clip time`);

  // One engine's review of the trade: every element loaded, 30 s at 1x from the entry jump, then
  // the jump to the exit and back.
  const review = async (engine, ui) => {
    const media = () => reviewMedia(ui);
    let seen = null;
    await until(`${engine}: every element's metadata`, async () => {
      const m = (seen = await media());
      return Object.keys(m).length === clips.length && Object.values(m).every((e) => e.ready >= 1);
    }, 30000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    });
    await ui.run(instrument, { offsets, strip: null, sampleMs: 200, stripMs: 150 });
    const now = () => ui.run(() => window.__drift.now());
    // Presses `key` and waits until every feed presents frames past `target` (clip time) again;
    // how long it took, and what the elements went through when it took too long.
    const jump = async (key, what, target) => {
      const before = await now();
      await ui.run(() => {
        Object.assign(window.__drift, { on: true, samples: [], seeks: [], events: [], started: performance.now() });
        return true;
      });
      const t = Date.now();
      await ui.press(key);
      let last = null;
      await until(`${engine}: ${what}`, async () => {
        last = await now();
        return screenKeys.every((k) => last[k].frames >= before[k].frames + 3 && last[k].media !== null &&
          last[k].media + offsets[k] > target + 0.2 && last[k].media + offsets[k] < target + 3);
      }, 10000).catch(() => null);
      const took = (Date.now() - t) / 1000;
      const { seeks, events, t0 } = await ui.run(() => {
        window.__drift.on = false;
        return { seeks: window.__drift.seeks, events: window.__drift.events, t0: window.__drift.started };
      });
      w.check(took <= 2, `${engine}: ${what}, every feed plays on within 2 s (${took.toFixed(2)} s; ${screenKeys.map((k) => `${k} at ${(last[k].media + offsets[k]).toFixed(2)}`).join(", ")}; ${seeks.length} seeks sent)`);
      // Where the time went: per seek when it was sent, when it landed ("seeked") and when the
      // feed presented its first frame after it, and what every element read as when it was sent.
      console.log(`  seeks: ${seeks.map((x) => `${x.key} to ${x.to.toFixed(3)} sent at ${(x.at - t0).toFixed(0)} ms, seeked after ${x.took?.toFixed(0) ?? "never"} ms, first frame after ${x.shown?.toFixed(0) ?? "none"} ms (${x.reads})`).join("; ")}`);
      if (took > 2) console.log(`  what the elements went through: ${events.join("; ")}`);
    };

    await ui.press("e");
    await until(`${engine}: the feeds placed at the entry jump`, async () => {
      const m = await media();
      return Object.values(m).every((e) => !e.seeking && e.ready >= 2);
    }, 15000);
    await ui.run(() => {
      Object.assign(window.__drift, { on: true, samples: [], seeks: [], started: performance.now(), playAt: undefined });
      return true;
    });
    const from = await now();
    await ui.press(" ");
    const asked = Date.now();
    const playAt = await until(`${engine}: play begun`, () => ui.run(() => window.__drift.playAt ?? null), 10000);
    // How much sound each playback stream holds ahead of what the sink has played: a player's
    // clock runs on its sound, so a stream that holds seconds keeps its picture still as long.
    await sleep(3000);
    const held = spawnSync("pactl", ["list", "sink-inputs"], { encoding: "utf8" }).stdout ?? "";
    const ahead = [...held.matchAll(/Buffer Latency: (\d+) usec/g)].map((m) => `${(Number(m[1]) / 1e6).toFixed(1)} s`);
    console.log(`note: ${engine}: 3 s into play the sink's playback streams hold ${ahead.join(", ") || "nothing"} of sound`);
    await sleep(Math.max(0, asked + PLAY_SECS * 1000 - Date.now()));
    // 30 s on the page's clock from when play began there.
    let to = await now();
    while (to[screenKeys[0]].at - playAt < PLAY_SECS * 1000) {
      await sleep(Math.max(50, PLAY_SECS * 1000 - (to[screenKeys[0]].at - playAt)));
      to = await now();
    }
    const ran = (to[screenKeys[0]].at - playAt) / 1000;
    console.log(`note: ${engine}: play began ${((playAt - (await ui.run(() => window.__drift.started))) / 1000).toFixed(2)} s after it was asked for; measured ${ran.toFixed(1)} s of play`);
    const s = await ui.run(() => {
      window.__drift.on = false;
      const { samples, seeks, waits, events } = window.__drift;
      return { samples, seeks, waits, events };
    });
    const drifts = s.samples.map((x) => x.drift).sort((a, b) => a - b);
    const at = (p) => drifts[Math.min(drifts.length - 1, Math.floor(p * drifts.length))] ?? 0;
    const over = s.samples.filter((x) => x.drift > BOUND);
    console.log(`figures ${engine} 1x over ${PLAY_SECS} s: ${s.samples.length} samples, presented-frame drift p50 ${(at(0.5) * 1000).toFixed(1)} ms, p95 ${(at(0.95) * 1000).toFixed(1)} ms, max ${((drifts.at(-1) ?? 0) * 1000).toFixed(1)} ms; ${s.seeks.length} resync seeks; "waiting" ${JSON.stringify(s.waits)}; longest wait for a frame ${screenKeys.map((k) => `${k} ${Math.max(...s.samples.map((x) => x.ago[k])).toFixed(0)} ms`).join(", ")}`);
    console.log(`figures ${engine}: over the 30 s ${screenKeys.map((k) => `${k} presented ${to[k].frames - from[k].frames} frames, its player took ${to[k].decoded - from[k].decoded} and dropped ${to[k].dropped - from[k].dropped} as late`).join("; ")}`);
    // Where in the 30 s a feed showed no new frame for a second or more.
    const stalls = screenKeys.map((k) => {
      const out = [];
      s.samples.forEach((x, i) => {
        const next = s.samples[i + 1];
        if (x.ago[k] >= 1000 && !(next && next.ago[k] > x.ago[k])) out.push(`${((x.t - x.ago[k]) / 1000).toFixed(1)} s for ${(x.ago[k] / 1000).toFixed(1)} s`);
      });
      return `${k} ${out.join(", ") || "none"}`;
    });
    console.log(`figures ${engine}: stills of a second or more (from the start of play): ${stalls.join("; ")}`);
    for (const x of over) console.log(`  over: ${(x.drift * 1000).toFixed(1)} ms: ${x.feeds}`);
    w.check(s.samples.length >= (PLAY_SECS * 1000) / 200 / 2, `${engine}: ${s.samples.length} samples over ${PLAY_SECS} s`);
    if (screenKeys.some((k) => to[k].media - from[k].media <= PLAY_SECS - 3)) console.log(`  what the elements went through: ${s.events.join("; ")}`);
    for (const k of screenKeys) {
      const moved = to[k].media - from[k].media;
      w.check(moved > PLAY_SECS - 3, `${engine}: ${k}'s presented frame moves on (${from[k].media?.toFixed(2)} → ${to[k].media?.toFixed(2)}, ${to[k].frames - from[k].frames} frames; its clock ${from[k].t.toFixed(2)} → ${to[k].t.toFixed(2)})`);
    }
    w.check(s.samples.every((x) => x.failed === 0), `${engine}: no tile says "Clip file missing or unreadable"`);
    w.check(over.length === 0, `${engine}: the feeds stay within 0.15 s + one frame (${(BOUND * 1000).toFixed(0)} ms) of each other (${over.length} of ${s.samples.length} samples over, worst ${((drifts.at(-1) ?? 0) * 1000).toFixed(1)} ms)`);

    await jump("x", "after the jump to the exit", outAt - JUMP_LEAD);
    await jump("e", "after the jump back to the entry", inAt - JUMP_LEAD);
    await ui.press(" ");
    await until(`${engine}: paused`, async () => Object.values(await media()).every((e) => e.paused), 5000).catch(() => null);
  };

  if (engines.includes("chromium")) {
    await page.locator("body").click({ position: { x: 5, y: 990 } });
    await row.click();
    await page.locator("header.review-header").waitFor();
    await review("chromium", chromiumPage(page));
    await w.shot("walk-review-recorded-chromium.png");
    // Off the review, so the two engines do not decode at once.
    await page.locator("nav.nav button.nav-tab", { hasText: "Library" }).click();
  }
  if (engines.includes("webkit")) {
    const own = ownWindowPage(w);
    await openInOwnWindow(own, "MNQ");
    await review("webkit", own);
    await shootOwnWindow(w, "walk-review-recorded-webkit.png").catch(() => {});
  }
}, {
  ownWindow: true,
  // The kept journal, clips and footage in the walk's folder, the clips' paths moved with them.
  before: kept ? (w) => {
    const from = join(kept, "Velto");
    cpSync(from, w.data, { recursive: true, filter: (f) => !["logs", "webview", "test-bridge.json", "run-state.json"].includes(basename(f)) || f === from });
    w.sql(`UPDATE clips SET path = replace(path, '${from}', '${w.data}')`);
    return {};
  } : undefined,
});
