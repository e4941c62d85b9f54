import { describe, expect, it, vi } from "vitest";
import { FakeMedia } from "../../test/fakeMedia";
import { FeedSyncGroup, type Timers } from "./feedSync";
import { PlaybackController, clampTime, clipOffsets, formatClock } from "./playbackController";

function fakeTimers() {
  let next = 1;
  let ms = 0;
  const pending = new Map<number, () => void>();
  const timers: Timers = {
    setTimeout: (fn) => {
      const id = next++;
      pending.set(id, fn);
      return id;
    },
    clearTimeout: (id) => pending.delete(id as number),
    now: () => ms,
  };
  const pass = (by: number) => {
    ms += by;
  };
  return { timers, pending, pass, fire: () => [...pending.values()].forEach((f) => f()) };
}

const ready = (duration: number, currentTime = 0) => new FakeMedia({ duration, readyState: 4, currentTime });

describe("the master and the shared clock", () => {
  it("is the element that ends last, the earlier slot on a tie, first when no duration is known", () => {
    expect(new FeedSyncGroup([ready(10), ready(12), ready(12)], [0, 0, 0]).masterIndex).toBe(1);
    const later = new FeedSyncGroup([ready(10), ready(10)], [0, 3]);
    later.seek(5);
    expect(later.masterIndex).toBe(1);
    expect(new FeedSyncGroup([new FakeMedia(), new FakeMedia()], [0, 1]).masterIndex).toBe(0);
    // Chosen at every use: a duration that arrives changes it.
    const late = new FakeMedia();
    const g = new FeedSyncGroup([ready(10), late], [0, 0]);
    expect(g.masterIndex).toBe(0);
    late.duration = 20;
    expect(g.masterIndex).toBe(1);
  });

  it("is chosen among the clips that cover the clock, so a later clip can't pull the clock to its start", () => {
    const a = ready(100);
    const b = ready(100);
    const g = new FeedSyncGroup([a, b], [0, 2]);
    g.seek(1);
    expect(g.masterIndex).toBe(0);
    expect(g.currentTime).toBe(1);
    g.seek(5);
    expect(g.masterIndex).toBe(1);
    expect(g.currentTime).toBe(5);
  });

  it("takes duration as the latest end among known durations, 0 for none; non-finite offsets count as 0", () => {
    expect(new FeedSyncGroup([ready(10), new FakeMedia(), ready(5)], [1, 50, 7]).duration).toBe(12);
    expect(new FeedSyncGroup([new FakeMedia()], [3]).duration).toBe(0);
    expect(new FeedSyncGroup([], []).currentTime).toBe(0);
    expect(new FeedSyncGroup([ready(1)], [NaN]).offsets).toEqual([0]);
  });
});

describe("seek and resync", () => {
  it("puts each clip at t − offset: a later clip 2.0 s apart is at 3.0 at 5 and at its start at 1", () => {
    const a = ready(100);
    const b = ready(100);
    const g = new FeedSyncGroup([a, b], [0, 2]);
    g.seek(5);
    expect([a.currentTime, b.currentTime]).toEqual([5, 3]);
    g.seek(1);
    expect([a.currentTime, b.currentTime]).toEqual([1, 0]);
    g.seek(150);
    expect([a.currentTime, b.currentTime]).toEqual([100, 100]);
    // A clip whose length is unknown is limited below only.
    const loading = new FakeMedia();
    new FeedSyncGroup([loading], [0]).seek(42);
    expect(loading.currentTime).toBe(42);
  });

  it("leaves 0.1 s alone, moves 0.2 s to the master's time, never the master or a seeking element", () => {
    const master = ready(100, 10);
    const near = ready(50, 10.1);
    const far = ready(50, 9.8);
    const busy = ready(50, 5);
    busy.seeking = true;
    const g = new FeedSyncGroup([master, near, far, busy], [0, 0, 0, 0]);
    g.resync();
    expect(master.seeks).toEqual([]);
    expect(near.seeks).toEqual([]);
    expect(far.seeks).toEqual([10]);
    expect(busy.seeks).toEqual([]);
    g.resync(0.05);
    expect(near.seeks).toEqual([10]);
  });

  it("moves a clip whose length comes late to the clock the others keep, instead of following it back", () => {
    const { timers, pass } = fakeTimers();
    const a = ready(100);
    const b = ready(100);
    const held = new FakeMedia();
    const g = new FeedSyncGroup([a, b, held], [0, 2, 3.5], timers);
    g.seek(5);
    expect(held.currentTime).toBe(1.5);
    // The others play on while it loads; once known it ends last and is the master.
    a.advance(0.8);
    b.advance(0.8);
    held.duration = 100;
    g.resync();
    expect(held.seeks).toEqual([1.5, 2.3]);
    expect([a.seeks, b.seeks]).toEqual([[5], [3]]);
    expect(g.masterIndex).toBe(2);
    // Known from then on: where it stands later is the clock, once the seek's landing is over.
    a.advance(0.5);
    b.advance(0.5);
    pass(250);
    g.resync();
    expect(held.seeks).toEqual([1.5, 2.3]);
    expect(a.seeks).toEqual([5, 5.8]);
    // Within the threshold it is left where it is; the first clip to load sets the clock.
    const c = ready(100);
    const near = new FakeMedia();
    const g2 = new FeedSyncGroup([c, near], [0, 0]);
    g2.seek(5);
    c.advance(0.1);
    near.duration = 100;
    g2.resync();
    expect(near.seeks).toEqual([5]);
    const first = new FakeMedia();
    const second = new FakeMedia();
    const g3 = new FeedSyncGroup([first, second], [0, 1]);
    g3.seek(5);
    first.advance(1);
    first.duration = 100;
    g3.resync();
    expect(first.seeks).toEqual([5]);
    expect(second.seeks).toEqual([4, 5]);
  });

  it("holds a clip that has not started at its first frame and one that ended at its end", () => {
    const { timers, pass } = fakeTimers();
    const a = ready(100, 1);
    const late = ready(30, 0.5);
    const short = ready(5, 4);
    const g = new FeedSyncGroup([a, late, short], [0, 20, 0], timers);
    g.resync();
    expect(late.seeks).toEqual([0]);
    expect(short.seeks).toEqual([1]);
    // Both play on from where they were put; the late one is put back at once, the short one,
    // once it has played on for a while, held at its end.
    late.advance(0.02);
    short.advance(0.02);
    a.advance(9);
    g.resync();
    expect([late.seeks, short.seeks]).toEqual([[0, 0], [1]]);
    pass(250);
    g.resync();
    expect(late.seeks).toEqual([0, 0]);
    expect(short.seeks).toEqual([1, 5]);
    // Standing there already, neither is sent the same seek again.
    a.advance(1);
    pass(2000);
    g.resync(0.05);
    g.resync(0.05);
    expect(short.seeks).toEqual([1, 5]);
    expect(late.seeks).toEqual([0, 0]);
  });
});

describe("a correcting seek under way", () => {
  it("is not sent again while seeking, short of data or not yet moving on, nor held back after a pause or a seek", () => {
    const { timers, pass } = fakeTimers();
    const master = ready(100, 10);
    const feed = ready(100, 9);
    const g = new FeedSyncGroup([master, feed], [0, 0], timers);
    g.resync();
    expect(feed.seeks).toEqual([10]);
    // WebKitGTK: done seeking, still loading where it landed, while the master plays on.
    for (const [seeking, readyState] of [[true, 4], [false, 2], [false, 4]] as const) {
      Object.assign(feed, { seeking, readyState });
      master.advance(0.2);
      pass(50);
      g.resync();
    }
    // Ready but standing still, as an audio output starting again: left alone up to 2 s.
    expect(feed.seeks).toEqual([10]);
    pass(1800);
    master.advance(0.2);
    g.resync();
    expect(feed.seeks).toEqual([10]);
    pass(100);
    master.advance(0.2);
    g.resync();
    expect(feed.seeks).toHaveLength(2);
    expect(feed.seeks[1]).toBeCloseTo(11, 9);
    // A pause ends the wait: the next correction is not held back.
    feed.readyState = 2;
    g.pause();
    master.currentTime = 30;
    feed.readyState = 4;
    g.resync();
    expect(feed.seeks.at(-1)).toBe(30);
    // So does the user's seek, whose own landing is then waited for: until the feed plays on.
    feed.readyState = 2;
    g.seek(20);
    master.currentTime = 30;
    feed.readyState = 4;
    g.resync();
    expect(feed.seeks.at(-1)).toBe(20);
    feed.advance(0.01);
    g.resync();
    expect(feed.seeks.at(-1)).toBe(20);
    pass(250);
    g.resync();
    expect(feed.seeks.at(-1)).toBe(30);
  });

  it("is over once the element plays on, whatever its ready state, and one stuck where it landed is seeked again", () => {
    const { timers, pass } = fakeTimers();
    const master = ready(100, 10);
    const feed = ready(100, 9);
    const g = new FeedSyncGroup([master, feed], [0, 0], timers);
    g.resync();
    expect(feed.seeks).toEqual([10]);
    // WebKitGTK: after "waiting" the element plays on at have-current-data, 0.3 s behind,
    // and stays that far off until it is corrected again, once it has played on for a while.
    feed.readyState = 2;
    master.advance(0.3);
    feed.advance(0.001);
    pass(100);
    g.resync();
    expect(feed.seeks).toEqual([10]);
    master.advance(0.25);
    feed.advance(0.25);
    pass(250);
    g.resync();
    expect(feed.seeks).toHaveLength(2);
    expect(feed.seeks[1]).toBeCloseTo(10.55 + 0.299, 6);
    // Stuck where it landed, short of data: after 2 s it is seeked again.
    master.advance(2);
    pass(1900);
    g.resync();
    expect(feed.seeks).toHaveLength(2);
    pass(100);
    g.resync();
    expect(feed.seeks).toHaveLength(3);
  });

  it("is aimed ahead by what the master ran on during the element's last one, so at 4x it lands in", () => {
    const { timers, pass } = fakeTimers();
    const master = ready(100, 10);
    const feed = ready(100, 9);
    for (const el of [master, feed]) el.playbackRate = 4;
    const g = new FeedSyncGroup([master, feed], [0, 0], timers);
    // Takes 100 ms, 0.4 s at 4x, to play on from where it landed; judged once it has played on.
    const land = () => {
      master.advance(0.4);
      feed.advance(0.001);
      pass(100);
      g.resync();
      master.advance(1);
      feed.advance(1);
      pass(250);
      g.resync();
    };
    // The first seek knows no cost yet, so it lands 0.4 s behind.
    g.resync();
    expect(feed.seeks).toEqual([10]);
    land();
    // 0.399 s behind, and as far again ahead of the master's 11.4.
    expect(feed.seeks).toHaveLength(2);
    expect(feed.seeks[1]).toBeCloseTo(11.799, 6);
    // Costing the same again, the second lands on the master's time and no third is sent.
    land();
    g.resync();
    expect(feed.seeks).toHaveLength(2);
    expect(Math.abs(feed.currentTime - master.currentTime)).toBeLessThan(0.01);
  });

  it("brings in a sound track at 4x with two seeks, though it moves at once and falls behind as its output starts", () => {
    // Chromium's audio at 4x, frame by frame: a seek lands at once and the position moves a
    // little, then stands 90 ms while the output starts, then moves at the rate.
    const { timers, pass } = fakeTimers();
    const master = ready(100, 10);
    const sound = ready(100, 10);
    for (const el of [master, sound]) el.playbackRate = 4;
    const g = new FeedSyncGroup([master, sound], [0, 0], timers);
    let since = 0;
    let seeks = 0;
    for (let ms = 0; ms < 3000; ms += 16) {
      if (sound.seeks.length > seeks) {
        seeks = sound.seeks.length;
        since = 0;
      }
      sound.advance(since === 0 ? 0.01 : since < 100 ? 0 : 0.064);
      master.advance(0.064);
      since += 16;
      pass(16);
      // Off by 0.35 s from the start, as the output's start costs it then.
      if (ms === 0) sound.advance(-0.35);
      g.resync();
    }
    expect(sound.seeks.length).toBeLessThanOrEqual(2);
    expect(Math.abs(sound.currentTime - master.currentTime)).toBeLessThan(0.15);
  });

  it("learns nothing from a seek clamped to a clip's start, nor from one that stood still longer than 1 s", () => {
    const { timers, pass } = fakeTimers();
    const master = ready(100, 1);
    const late = ready(30, 0.5);
    const slow = ready(100, 0);
    const g = new FeedSyncGroup([master, late, slow], [0, 20, 0], timers);
    g.resync();
    expect([late.seeks, slow.seeks]).toEqual([[0], [1]]);
    // The late clip plays on a little; the slow one stood 1.5 s before it moved.
    late.advance(0.05);
    master.advance(1.5);
    pass(1500);
    g.resync();
    slow.advance(0.01);
    master.advance(0.3);
    pass(300);
    g.resync();
    pass(250);
    g.resync();
    expect(late.seeks).toEqual([0, 0]);
    expect(slow.seeks.at(-1)).toBeCloseTo(2.8, 6);
  });
});

describe("the user's seek while playing", () => {
  // A player as the walks of the recorder's own clips saw them: a seek costs `cost` ms (a sound
  // track tens, a picture a second or more, decoding from its keyframe), then the player stands
  // `start` ms before it plays on; Infinity for WebKitGTK's missed start, which a seek mends.
  function player(cost: number, start: number) {
    const el = ready(100, 50);
    el.play();
    let seen = 0;
    let since = 0;
    return {
      el,
      tick(ms: number) {
        if (el.seeks.length > seen) {
          since = 0;
          el.seeking = true;
          start = seen === 0 ? start : 30;
          seen = el.seeks.length;
        }
        since += ms;
        if (since < cost) return;
        el.seeking = false;
        if (since >= cost + start && !el.paused) el.advance(ms / 1000);
      },
    };
  }

  // Per case: each player's seek cost and start, and the most seeks each may be sent: the jump's
  // own, and one more for a player that played on ahead of the others or never started.
  it.each([
    ["a sound track lands at once while the pictures still decode", [[1200, 30], [1100, 30], [60, 0]], [1, 1, 2]],
    ["a picture lands 0.3 s before the master", [[1300, 30], [1000, 30]], [1, 2]],
    ["the master misses its start where it landed", [[1200, Infinity], [1100, 30]], [2, 1]],
  ] as const)("%s: every player lands once and the group plays on together", (_, specs, most) => {
    const { timers, pass } = fakeTimers();
    const players = specs.map(([cost, start]) => player(cost, start));
    const media = players.map((p) => p.el);
    const g = new FeedSyncGroup(media, media.map(() => 0), timers);
    g.play();
    g.seek(20);
    for (let ms = 0; ms < 6000; ms += 16) {
      for (const p of players) p.tick(16);
      pass(16);
      g.resync();
    }
    media.forEach((el, i) => expect(el.seeks.length, `player ${i}: ${el.seeks.join(", ")}`).toBeLessThanOrEqual(most[i] ?? 1));
    for (const el of media) {
      expect(el.currentTime).toBeGreaterThan(23);
      expect(Math.abs(el.currentTime - g.currentTime)).toBeLessThanOrEqual(0.15);
    }
  });
});

describe("a feed ahead of the master", () => {
  // Sought 20 s on; the feed's seek is seen landing after 1 s; both then play on, the feed 0.3 s
  // ahead. Sent while playing, that second says a seek costs more than waiting: the feed is
  // paused for 0.3 s. Sent while paused, the wait until play says nothing of it: the feed is seeked.
  it.each([
    ["sent while playing", true, [20], true],
    ["sent while paused", false, [20, 20.1], false],
  ] as const)("after a jump %s", (_, playing, seeks, held) => {
    const { timers, pass } = fakeTimers();
    const master = ready(100, 10);
    const feed = ready(100, 10);
    const g = new FeedSyncGroup([master, feed], [0, 0], timers);
    if (playing) g.play();
    feed.seeking = true;
    g.seek(20);
    g.resync();
    pass(1000);
    feed.seeking = false;
    g.resync();
    if (!playing) g.play();
    master.advance(0.1);
    feed.advance(0.4);
    g.resync();
    pass(250);
    g.resync();
    expect(feed.seeks).toEqual(seeks);
    expect(feed.paused).toBe(held);
    // Held for as long as it led: then it plays on.
    pass(300);
    g.resync();
    expect(feed.paused).toBe(false);
  });
});

describe("keeping the elements playing", () => {
  function started(...media: FakeMedia[]) {
    const clock = fakeTimers();
    const g = new FeedSyncGroup(media, media.map(() => 0), clock.timers);
    g.play();
    for (const el of media) el.plays = 0;
    return { g, ...clock };
  }

  it("starts again a feed that ended when the clock goes back into its clip, not one at its end or a paused group's", () => {
    const short = ready(5, 4.9);
    const long = ready(10, 4.9);
    const { g } = started(short, long);
    // The short clip ends and pauses itself; the long one plays on, and the short one stays put.
    short.advance(0.1);
    short.pause();
    long.advance(3);
    g.resync();
    expect(short.plays).toBe(0);
    // ← 5 s: both back inside their clips.
    g.seek(2.9);
    g.resync();
    expect([short.plays, short.playing]).toEqual([1, true]);
    g.pause();
    g.seek(1);
    g.resync();
    expect(short.plays).toBe(1);
  });

  it("asks an element that stands still while it reads as playing to play again after 1 s, then 2 s, 4 s", () => {
    // WebKitGTK after a seek under load: "playing" fired, ready state 4, the position never moves.
    const master = ready(30, 1.5);
    const feed = ready(20, 1.5);
    const { g, pass } = started(master, feed);
    const asked: number[] = [];
    for (let ms = 0; ms <= 7000; ms += 100) {
      feed.advance(0.1);
      master.seeks.length = 0;
      g.resync();
      if (master.plays > asked.length) asked.push(ms);
      pass(100);
    }
    expect(asked).toEqual([1000, 3000, 7000]);
    expect(feed.plays).toBe(0);
    // A seeking one or one with nothing loaded is not asked; standing again, the wait is 1 s.
    master.advance(0.5);
    feed.advance(0.5);
    g.resync();
    master.seeking = true;
    feed.readyState = 0;
    feed.pause();
    pass(1500);
    g.resync();
    expect([master.plays, feed.plays]).toEqual([3, 0]);
    master.seeking = false;
    g.resync();
    pass(1000);
    g.resync();
    expect([master.plays, feed.plays]).toEqual([4, 0]);
  });
});

describe("play", () => {
  it("starts everything at once when all are ready, ignoring a refusal", () => {
    const a = ready(10);
    const b = ready(10);
    b.playResult = "reject";
    const c = ready(10);
    c.playResult = "throw";
    new FeedSyncGroup([a, b, c], [0, 0, 0]).play();
    expect([a.playing, b.playing]).toEqual([true, true]);
  });

  it("waits for canplay or error of each unready element, then starts once", () => {
    const { timers, pending } = fakeTimers();
    const a = ready(10);
    const b = new FakeMedia({ readyState: 2 });
    const c = new FakeMedia({ readyState: 1 });
    const g = new FeedSyncGroup([a, b, c], [0, 0, 0], timers);
    g.play();
    expect(a.playing).toBe(false);
    b.fire("canplay");
    b.fire("error");
    expect(a.playing).toBe(false);
    expect(b.listenerCount()).toBe(0);
    c.fire("error");
    expect([a.playing, b.playing, c.playing]).toEqual([true, true, true]);
    expect(pending.size).toBe(0);
    expect(c.listenerCount()).toBe(0);
  });

  it("starts every element after 5 s when one never answers; a pause during the wait starts nothing", () => {
    const { timers, fire, pending } = fakeTimers();
    const a = ready(10);
    const b = new FakeMedia({ readyState: 0 });
    const g = new FeedSyncGroup([a, b], [0, 0], timers);
    g.play();
    fire();
    expect([a.playing, b.playing]).toEqual([true, true]);
    expect(b.listenerCount()).toBe(0);
    a.pause();
    b.pause();
    g.play();
    g.pause();
    expect(pending.size).toBe(0);
    expect(b.listenerCount()).toBe(0);
    b.fire("canplay");
    expect([a.playing, b.playing]).toEqual([false, false]);
  });

  it("a new play cancels the pending one, so only one start is ever pending", () => {
    const { timers, pending } = fakeTimers();
    const b = new FakeMedia({ readyState: 0 });
    const g = new FeedSyncGroup([b], [0], timers);
    g.play();
    g.play();
    expect(pending.size).toBe(1);
    expect(b.listenerCount()).toBe(2);
    g.dispose();
    expect(pending.size).toBe(0);
    expect(b.listenerCount()).toBe(0);
  });
});

describe("the controller", () => {
  function controller() {
    const frames = new Map<number, () => void>();
    let nextFrame = 1;
    const track = vi.fn();
    const { timers } = fakeTimers();
    const c = new PlaybackController({
      requestFrame: (cb) => {
        frames.set(nextFrame, cb);
        return nextFrame++;
      },
      cancelFrame: (id) => frames.delete(id),
      track,
      timers,
    });
    /** Runs the frames requested so far; answers how many ran. */
    const tick = () => {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((fn) => fn());
      return due.length;
    };
    return { c, frames, track, tick };
  }

  it("publishes the duration on build and metadata, and applies a rate chosen before metadata", () => {
    const { c } = controller();
    const a = new FakeMedia();
    const b = new FakeMedia();
    c.attach(0, a);
    c.attach(1, b);
    c.setRate(2);
    c.configure(2, [0, 1.5]);
    expect(c.duration.get()).toBe(0);
    a.duration = 10;
    b.duration = 10;
    b.playbackRate = 1;
    b.fire("loadedmetadata");
    expect(c.duration.get()).toBe(11.5);
    expect([a.playbackRate, b.playbackRate]).toEqual([2, 2]);
  });

  it("plays with a usage event and onPlay each time, runs the frame loop and stops it on pause", () => {
    const { c, track, tick } = controller();
    const onPlay = vi.fn();
    c.onPlay = onPlay;
    const a = ready(10);
    const b = ready(10, 3);
    c.attach(0, a);
    c.attach(1, b);
    c.configure(2, [0, 0]);
    c.play();
    a.advance(0.5);
    expect(tick()).toBe(1);
    expect(b.currentTime).toBe(0.5);
    expect(c.clock.get()).toBe(0.5);
    c.pause();
    expect(tick()).toBe(0);
    expect(c.clock.get()).toBe(0.5);
    c.play();
    expect(track.mock.calls).toEqual([["clip_played"], ["clip_played"]]);
    expect(onPlay).toHaveBeenCalledTimes(2);
  });

  it("seeks, resyncs and publishes at once", () => {
    const { c } = controller();
    const a = ready(100);
    const b = ready(100);
    c.attach(0, a);
    c.attach(1, b);
    c.configure(2, [0, 2]);
    c.seek(5);
    expect([a.currentTime, b.currentTime, c.clock.get()]).toEqual([5, 3, 5]);
  });

  it("ends only within 0.3 s of the duration: the clock shows the duration and onEnded runs", () => {
    const { c, tick } = controller();
    const onEnded = vi.fn();
    c.onEnded = onEnded;
    const short = ready(5);
    const long = ready(10);
    c.attach(0, short);
    c.attach(1, long);
    c.configure(2, [0, 0]);
    c.play();
    short.advance(5);
    long.advance(5);
    short.fire("ended");
    expect(onEnded).not.toHaveBeenCalled();
    long.advance(4.8);
    long.fire("ended");
    expect(onEnded).toHaveBeenCalledTimes(1);
    expect(c.clock.get()).toBe(10);
    expect(tick()).toBe(0);
    // Ended, the feeds pause themselves; moving the clock back starts none of them.
    short.pause();
    long.pause();
    c.seek(2);
    expect([short.playing, long.playing]).toEqual([false, false]);
  });

  it("rebuilds on a change of count, offsets or elements, carrying playback on without an event", () => {
    const { c, track, tick } = controller();
    const a = ready(10);
    const b = ready(10);
    c.attach(0, a);
    c.attach(1, b);
    c.configure(2, [0, 1]);
    const first = c.currentGroup;
    c.configure(2, [0, 1]);
    expect(c.currentGroup).toBe(first);
    c.play();
    a.pause();
    b.pause();
    // The feeds were reordered: slots swap, the offsets with them.
    c.attach(0, b);
    c.attach(1, a);
    c.configure(2, [1, 0]);
    expect(c.currentGroup).not.toBe(first);
    expect(c.currentGroup.media).toEqual([b, a]);
    expect([a.playing, b.playing]).toEqual([true, true]);
    expect(track).toHaveBeenCalledTimes(1);
    expect(a.listenerCount("ended")).toBe(1);
    expect(tick()).toBe(1);
    c.dispose();
    expect(a.listenerCount()).toBe(0);
    expect(tick()).toBe(0);
  });

  it("skips empty slots, each element keeping its slot's offset", () => {
    const { c } = controller();
    const b = ready(10);
    c.attach(1, b);
    c.configure(3, [0, 4, 9]);
    expect(c.currentGroup.media).toEqual([b]);
    expect(c.currentGroup.offsets).toEqual([4]);
  });
});

describe("clock texts and clip offsets", () => {
  it.each([
    [3725, "1:02:05"],
    [754, "12:34"],
    [5.9, "0:05"],
    [-1, "0:00"],
    [NaN, "0:00"],
    [3599.9, "59:59"],
    [3600, "1:00:00"],
  ])("formatClock(%s) = %s", (s, text) => {
    expect(formatClock(s)).toBe(text);
  });

  it.each([
    [12, 0, 0],
    [-3, 10, 0],
    [12, 10, 10],
    [4, NaN, 0],
    [4, 10, 4],
  ])("clampTime(%s, %s) = %s", (t, d, v) => {
    expect(clampTime(t, d)).toBe(v);
  });

  it("measures offsets from the earliest footage start; clips without one sit at 0", () => {
    expect(
      clipOffsets([
        { footage_start_ts: "2025-03-05T14:30:02+00:00" },
        { footage_start_ts: "2025-03-05T14:30:00+00:00" },
        { footage_start_ts: null },
        { footage_start_ts: "2025-03-05T14:30:03.500+00:00" },
        { footage_start_ts: "garbage" },
      ]),
    ).toEqual([2, 0, 0, 3.5, 0]);
    expect(clipOffsets([{ footage_start_ts: null }])).toEqual([0]);
  });
});
