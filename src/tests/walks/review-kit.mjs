// What the review walks share: the review's media elements measured in the page, and the page
// driven in either engine (headless Chromium on the test bridge, or the program's own WebKitGTK
// window through its page-script hook).
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { sleep, until } from "./walk.mjs";

// In the page: per feed the presented frame's media time (requestVideoFrameCallback) and, at
// most every STRIP_MS, the frame number read off its strip (reading a 720p frame back costs the
// page, so not on every frame); a sample of every feed's position on the clip time every
// SAMPLE_MS while `on`, marked when a feed dropped a frame since the last one; each seek issued
// meanwhile with where it aimed against the master, how long it took and where the feed stood
// when it landed and 300 ms later; the "waiting" stalls per feed. Feeds are keyed by their clip
// file's name without its extension; `strip` null reads no strip.
export function instrument({ offsets, strip, sampleMs, stripMs }) {
  const keyOf = (v) => decodeURIComponent(v.currentSrc || v.src).split("/").pop().replace(/\.(mp4|m4a)$/, "");
  const canvas = document.createElement("canvas");
  canvas.width = strip ? strip.blocks * strip.width : 1;
  canvas.height = 1;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const s = { on: false, samples: [], seeks: [], waits: {}, reads: 0, agree: 0, rvfc: false, stripError: null };
  const dropped = (f) => f.v.getVideoPlaybackQuality?.().droppedVideoFrames ?? 0;
  const feeds = [...document.querySelectorAll("video")].map((v) => ({ key: keyOf(v), v, media: null, read: 0, shown: 0, frames: 0 }));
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
          // What every element read as when the page sent it, what the page judged by: its time,
          // ready state, whether it was still seeking or paused, its rate, and how long ago its
          // presented frame came.
          const reads = [...feeds, ...sound].map((g) => `${g.key} ${position.get.call(g.v).toFixed(3)} r${g.v.readyState}${g.v.seeking ? " seeking" : ""}${g.v.paused ? " paused" : ""} x${g.v.playbackRate}${g.shown === undefined ? "" : ` shown ${(performance.now() - g.shown).toFixed(0)} ms ago`}`).join(", ");
          seek = { key: f.key, at: performance.now(), aim: f.off + t - clip(master), to: t, reads };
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
      // A feed's first frame presented after it: what the seek cost on the screen.
      f.afterSeek = x;
      setTimeout(() => {
        x.later = clip(f) - clip(master);
      }, 300);
    });
  }
  // What each element went through since the last start, for the report when one stands still.
  s.events = [];
  for (const f of [...feeds, ...sound])
    for (const type of ["play", "playing", "pause", "waiting", "seeking", "seeked", "stalled", "ratechange", "error"])
      f.v.addEventListener(type, () => {
        // When play began, on the page's clock: a page script in the own window can come seconds late.
        if (type === "play" && s.on && s.playAt === undefined) s.playAt = performance.now();
        if (s.events.length < 200) s.events.push(`${(performance.now() - (s.started ?? 0)).toFixed(0)} ms ${f.key} ${type} at ${f.v.currentTime.toFixed(3)} rate ${f.v.playbackRate} ready ${f.v.readyState}${f.v.paused ? " paused" : ""}`);
      });
  for (const f of feeds) {
    const { v } = f;
    v.addEventListener("waiting", () => {
      if (s.on) s.waits[f.key] += 1;
    });
    if (typeof v.requestVideoFrameCallback === "function") {
      s.rvfc = true;
      const onFrame = (now, meta) => {
        v.requestVideoFrameCallback(onFrame);
        f.media = meta.mediaTime;
        f.shown = performance.now();
        f.frames += 1;
        if (f.afterSeek) {
          f.afterSeek.shown = f.shown - f.afterSeek.at;
          f.afterSeek = null;
        }
        if (strip && s.on && s.stripError === null && now - f.read >= stripMs) {
          f.read = now;
          try {
            g.drawImage(v, 0, strip.top + strip.height / 2, canvas.width, 1, 0, 0, canvas.width, 1);
            const px = g.getImageData(0, 0, canvas.width, 1).data;
            let n = 0;
            for (let i = 0; i < strip.blocks; i++) if (px[(i * strip.width + strip.width / 2) * 4] > 128) n += 2 ** i;
            s.reads += 1;
            // The strip counts the frames of the trade's clock.
            if (n === Math.round((f.off + meta.mediaTime) * 30)) s.agree += 1;
          } catch (e) {
            // A page whose clips come from another origin can't read their pixels back.
            s.stripError = String(e);
          }
        }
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
    const t = performance.now();
    s.samples.push({
      // When, from the start of play.
      t: t - (s.started ?? 0),
      // Per feed: how far its presented frame lies from the latest one, and how long ago it came.
      feeds: feeds.map((f, i) => `${f.key} ${((at[i] - Math.max(...at)) * 1000).toFixed(0)} ms, shown ${(t - f.shown).toFixed(0)} ms ago, by time ${((ct[i] - Math.max(...ct)) * 1000).toFixed(0)} ms`).join("; "),
      byTime: Math.max(...ct) - Math.min(...ct),
      drift: Math.max(...at) - Math.min(...at),
      dropping,
      stalled: feeds.some((f) => f.v.paused || f.v.seeking || f.v.readyState < 3),
      // How long ago each feed presented its last frame, and the tiles that say their clip failed.
      ago: Object.fromEntries(feeds.map((f) => [f.key, t - f.shown])),
      failed: document.querySelectorAll(".feed-failed").length,
    });
  }, sampleMs);
  // Each feed as it stands now: its presented frame's media time, the frames presented so far and
  // how long ago the last came, and the frames its player decoded and dropped so far.
  s.now = () => Object.fromEntries(feeds.map((f) => [f.key, {
    at: performance.now(),
    media: f.media, frames: f.frames, ago: performance.now() - f.shown, t: f.v.currentTime,
    decoded: f.v.getVideoPlaybackQuality?.().totalVideoFrames ?? null, dropped: dropped(f),
  }]));
  window.__drift = s;
}

// What a review walk does to the page, in either engine: run a function of the page with one
// argument, press a key of the review, click a button by its name.
export function chromiumPage(page) {
  const offPage = () => page.locator("body").click({ position: { x: 5, y: 990 } });
  return {
    run: (fn, arg) => page.evaluate(fn, arg),
    press: async (key) => {
      await offPage();
      await page.keyboard.press(key === " " ? "Space" : key);
    },
    click: async (name) => {
      await page.getByRole("button", { name, exact: true }).click();
      await offPage();
    },
  };
}

export function ownWindowPage(w) {
  const run = async (fn, arg) => {
    const answer = await w.inOwnWindow(`(${fn})(${JSON.stringify(arg ?? null)})`, 120000);
    if (!answer.startsWith("ok ")) throw new Error(`the own window answered: ${answer.slice(0, 400)}`);
    const text = answer.slice(3).trim();
    return text === "" || text === "undefined" ? undefined : JSON.parse(text);
  };
  return {
    run,
    // Keys go to the page as the review's listeners take them, from nowhere in particular.
    press: (key) => run((key) => {
      document.activeElement?.blur?.();
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      return true;
    }, key),
    click: (name) => run((name) => {
      const b = [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent.trim()) === name);
      b?.click();
      b?.blur();
      return !!b;
    }, name).then((found) => {
      if (!found) throw new Error(`no button "${name}" in the own window`);
    }),
  };
}

// The program's main window off the walk's display, as a PNG in the shot folder.
export async function shootOwnWindow(w, file) {
  const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Velto$"], { encoding: "utf8" }).split("\n")[0];
  const geometry = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const g = Object.fromEntries(geometry.split("\n").filter(Boolean).map((l) => l.split("=")));
  mkdirSync(w.shotDir, { recursive: true });
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", `${g.WIDTH}x${g.HEIGHT}`, "-i", `${process.env.DISPLAY}+${g.X},${g.Y}`, "-frames:v", "1", join(w.shotDir, file)]);
}

// Every media element of the review by its clip file's name without the extension: where it
// stands, whether it plays, its ready state, whether it seeks, its length and its error code.
export const reviewMedia = (ui) => ui.run(() => Object.fromEntries([...document.querySelectorAll("video, audio")].map((m) => [
  decodeURIComponent(m.currentSrc || m.src).split("/").pop().replace(/\.(mp4|m4a)$/, ""),
  { t: m.currentTime, paused: m.paused, ready: m.readyState, seeking: m.seeking, d: m.duration, error: m.error?.code },
])));

// Opens the review of the Library row holding `rowText` in the own window, its page loaded anew
// so that its Library lists the trade with its clips (a review keeps the clips its row had when
// it opened). Its page may still be starting, or show the usage notice a walk's page acknowledged.
export async function openInOwnWindow(ui, rowText) {
  await until("the own window's page", () => ui.run(() => {
    setTimeout(() => location.reload(), 0);
    return true;
  }).catch(() => false), 60000);
  await sleep(1000);
  await until("the trade opened in the own window", async () => ui.run((text) => {
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Got it")?.click();
    if (document.querySelector("header.review-header")) return true;
    [...document.querySelectorAll("tr.lib-row--open")].find((r) => r.textContent.includes(text))?.click();
    return false;
  }, rowText).catch(() => false), 60000);
}
