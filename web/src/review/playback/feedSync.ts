// Keeps a trade's media elements on one clock: each clip's time zero lies at its own offset
// on the shared clip time; the group starts them together and corrects drift.

/** What the group needs of a media element (an HTMLMediaElement offers all of it). */
export interface SyncMedia {
  currentTime: number;
  readonly duration: number;
  readonly readyState: number;
  readonly seeking: boolean;
  readonly paused: boolean;
  playbackRate: number;
  play(): Promise<void> | void;
  pause(): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  /** Milliseconds on a clock that never goes back. */
  now(): number;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
};

/** The have-future-data ready state: enough is buffered to start. */
export const HAVE_FUTURE_DATA = 3;
export const RESYNC_THRESHOLD = 0.15;
export const START_WAIT_MS = 5000;
/**
 * The most a correcting seek may count as costing when aiming the next; one that stood still
 * longer before it moved teaches nothing.
 */
export const MAX_SEEK_LAG_S = 1;
/** How long an element sent a correcting seek may stand where it landed before it is seeked again. */
export const LANDING_WAIT_MS = 2000;
/**
 * How long an element plays on from where a correcting seek landed inside its clip before its
 * place is judged. A sound track starts moving before its output does: Chromium's at 4x moves at
 * once, then falls 0.35 s behind over the next 100 ms; judged at its first move, it was seeked
 * again many times a second.
 */
export const SETTLE_MS = 250;
/** How long a playing element may stand still inside its clip before it is asked to play again. */
export const STALL_WAIT_MS = 1000;
/** The longest wait between two such asks to one element that keeps standing still. */
export const MAX_STALL_WAIT_MS = 8000;
/** Closer than this to its end an element counts as ended. */
const END_GAP_S = 0.05;
const SAME_POSITION_S = 0.001;

/** Starts one element and ignores a refusal, thrown or as a refused promise. */
export function safePlay(el: SyncMedia): void {
  try {
    const started = el.play();
    if (started && typeof started.catch === "function") started.catch(() => {});
  } catch {
    // A refused start of one element leaves the others playing.
  }
}

function setPosition(el: SyncMedia, t: number): void {
  try {
    el.currentTime = t;
  } catch {
    // An element that can't seek (nothing loaded) keeps its position.
  }
}

interface Landing {
  /** When the seek was sent (`Timers.now`). */
  sent: number;
  /** When it was first seen moving on from where it landed. */
  moved?: number;
  /** The position the element reported right after it. */
  target: number;
  /** Seconds of clip time it was aimed ahead of the master. */
  ahead: number;
  /** False when the aim lay outside the clip and was clamped to its start or end. */
  aimed: boolean;
  /**
   * Placed by the user's seek rather than by a correction: until every element so placed plays
   * on, none is corrected.
   */
  jump?: boolean;
  /** Since when it may stand where it landed: when it was first seen done seeking, or started. */
  waitFrom?: number;
  /** Sent while playing, so that the frame loop sees when it lands: what it cost can be learnt. */
  timed?: boolean;
}

interface Standing {
  /** The position it stands at. */
  at: number;
  /** Since when (`Timers.now`), or since the last ask to play. */
  since: number;
  /** How long it may stand there before the next ask. */
  wait: number;
}

export class FeedSyncGroup {
  readonly media: readonly SyncMedia[];
  readonly offsets: readonly number[];
  private pendingTimer: unknown = null;
  // Started and not paused since: elements are kept playing.
  private playing = false;
  // Playing elements that stand still, to ask them to play again. WebKitGTK sometimes misses the
  // start of playback after a seek: the element reads as playing and never moves until it is
  // told to play (or seeked) again. An element that ended becomes paused, and stays paused when
  // the clock is moved back into its clip.
  private standing = new Map<SyncMedia, Standing>();
  private pendingListeners: [SyncMedia, string, () => void][] = [];
  // The clip time last set or read; the master is chosen among the clips that cover it.
  private clock: number;
  // Elements sent a correcting seek that have not played on since. WebKitGTK ends `seeking`
  // well before such an element plays again; seeking it anew then keeps it from ever playing.
  // Its ready state says nothing here: it can stay at have-current-data while the element plays
  // on, so only the position tells that it moved.
  private landing = new Map<SyncMedia, Landing>();
  // Per element, how long the master ran on while its correcting seeks took (wall seconds,
  // smoothed). At 4x a seek of 60 ms lands 0.24 s behind, past the threshold again, so seeks
  // aimed at the master's time alone never bring a feed in; the next one is aimed that far ahead.
  private seekLag = new Map<SyncMedia, number>();
  // Elements whose length is not known yet. One whose clip answers late, while the others
  // already play, becomes the master where it was left; it is first moved to their clock.
  private unsized = new Set<SyncMedia>();
  // Per element, how long the user's last seek took it to land (ms), and the elements paused
  // until the time given, to let the master catch up with them.
  private seekCost = new Map<SyncMedia, number>();
  private held = new Map<SyncMedia, number>();

  constructor(media: readonly SyncMedia[], offsets: readonly number[], private readonly timers: Timers = browserTimers, clock = 0) {
    this.media = media;
    this.offsets = media.map((_, i) => {
      const o = offsets[i];
      return o !== undefined && Number.isFinite(o) ? o : 0;
    });
    this.clock = clock;
    for (const el of media) if (!Number.isFinite(el.duration)) this.unsized.add(el);
  }

  offset(i: number): number {
    return this.offsets[i] ?? 0;
  }

  /**
   * The element that ends last on the shared clock, the earlier slot on a tie, among those
   * whose clip covers the clock; when none covers it, among all with a known duration; the
   * first element when no duration is known. Chosen again at every use.
   */
  get masterIndex(): number {
    const m = this.masterAmong(() => true);
    return m >= 0 ? m : 0;
  }

  /** The master among the eligible elements with a known duration, or -1 for none. */
  private masterAmong(eligible: (el: SyncMedia) => boolean): number {
    const pick = (covering: boolean) => {
      let best = -1;
      let bestEnd = -Infinity;
      this.media.forEach((el, i) => {
        if (!Number.isFinite(el.duration) || !eligible(el)) return;
        const start = this.offset(i);
        const end = start + el.duration;
        if (covering && !(this.clock >= start && this.clock < end)) return;
        if (end > bestEnd) {
          best = i;
          bestEnd = end;
        }
      });
      return best;
    };
    const covering = pick(true);
    return covering >= 0 ? covering : pick(false);
  }

  get currentTime(): number {
    if (this.media.length === 0) return 0;
    const m = this.masterIndex;
    const t = this.offset(m) + (this.media[m] as SyncMedia).currentTime;
    this.clock = t;
    return t;
  }

  get duration(): number {
    let best = 0;
    let known = false;
    this.media.forEach((el, i) => {
      if (!Number.isFinite(el.duration)) return;
      const end = this.offset(i) + el.duration;
      if (!known || end > best) best = end;
      known = true;
    });
    return known ? best : 0;
  }

  /** t limited to [0, the element's duration], or [0, ∞) while that is unknown. */
  clamp(t: number, el: SyncMedia): number {
    const upper = Number.isFinite(el.duration) ? el.duration : Infinity;
    return Math.max(0, Math.min(t, upper));
  }

  /**
   * Puts every element at t. Each one with a known length that lands inside its clip is waited
   * for: a player lands and starts at its own pace (a sound track at once, a picture once it has
   * decoded from its keyframe, WebKitGTK's sometimes not at all), and one judged against an
   * element still on its way is sent a seek it does not need.
   */
  seek(t: number): void {
    this.clock = t;
    this.landing.clear();
    this.standing.clear();
    this.held.clear();
    const now = this.timers.now();
    this.media.forEach((el, i) => {
      const aim = t - this.offset(i);
      const target = this.clamp(aim, el);
      setPosition(el, target);
      if (target === aim && Number.isFinite(el.duration))
        this.landing.set(el, { sent: now, target: el.currentTime, ahead: 0, aimed: true, jump: true, timed: this.playing });
    });
  }

  /**
   * True while an element placed by the last seek has not played on from where it landed for
   * `SETTLE_MS`: still seeking, or standing there up to `LANDING_WAIT_MS` once done seeking.
   */
  private jumpUnderWay(now: number): boolean {
    let underWay = false;
    for (const [el, landed] of this.landing) {
      if (!landed.jump) continue;
      if (el.seeking) {
        underWay = true;
        continue;
      }
      if (landed.waitFrom === undefined) {
        landed.waitFrom = now;
        if (landed.timed) this.seekCost.set(el, now - landed.sent);
      }
      if (landed.moved === undefined && el.currentTime !== landed.target) landed.moved = now;
      if (landed.moved === undefined ? now - landed.waitFrom < LANDING_WAIT_MS : now - landed.moved < SETTLE_MS) underWay = true;
    }
    return underWay;
  }

  /**
   * Moves every element further than `threshold` from the master to the master's time, ahead
   * by as far as the master ran on during that element's earlier correcting seeks. The master
   * is never moved, nor an element whose last seek is still under way: seeking, or after a
   * correcting seek not yet playing on from where it landed (for up to `LANDING_WAIT_MS`: one
   * standing there longer is seeked again, which also restarts a player that missed its start).
   * After the user's seek nothing is moved until every element it placed plays on (see `seek`).
   */
  resync(threshold: number = RESYNC_THRESHOLD): void {
    if (this.media.length === 0) return;
    this.joinSized(threshold);
    if (this.jumpUnderWay(this.timers.now())) {
      this.clock = this.offset(this.masterIndex) + (this.media[this.masterIndex] as SyncMedia).currentTime;
      this.keepPlaying();
      return;
    }
    // The seek has landed everywhere. One that still stands where it put it missed its start:
    // it is no master to the others, but is seeked to where they play, which starts it again.
    const stuck = new Set<SyncMedia>();
    for (const [el, landed] of this.landing) {
      if (!landed.jump) continue;
      if (landed.moved === undefined) stuck.add(el);
      this.landing.delete(el);
    }
    // Nor is one on its way to where it was seeked (it reads as standing there meanwhile), nor
    // one held for the others.
    const m = this.masterAmong((el) => !stuck.has(el) && !el.seeking && !this.landing.has(el) && !this.held.has(el));
    if (m < 0) {
      this.clock = this.offset(this.masterIndex) + (this.media[this.masterIndex] as SyncMedia).currentTime;
      this.keepPlaying();
      return;
    }
    const master = this.media[m] as SyncMedia;
    const r = this.offset(m) + master.currentTime;
    this.clock = r;
    const rate = master.playbackRate > 0 ? master.playbackRate : 1;
    const now = this.timers.now();
    this.media.forEach((el, i) => {
      if (i === m || el.seeking || this.held.has(el)) return;
      const landed = this.landing.get(el);
      if (landed !== undefined) {
        if (landed.moved === undefined && el.currentTime !== landed.target) landed.moved = now;
        if (landed.moved === undefined) {
          // Not yet moving off the spot (loading there, or an audio output starting again).
          if (now - landed.sent < LANDING_WAIT_MS) return;
          this.landing.delete(el);
        } else {
          // One held at its clip's start or end is put back as soon as it moves off.
          if (landed.aimed && now - landed.moved < SETTLE_MS) return;
          this.landing.delete(el);
          // How far the master got past the aim, plus the lead given: what the seek cost. One that
          // stood still longer than a seek costs was stuck, which says nothing of the next.
          if (landed.aimed && (landed.moved - landed.sent) / 1000 <= MAX_SEEK_LAG_S)
            this.learnLag(el, (landed.ahead + r - (this.offset(i) + el.currentTime)) / rate);
        }
      }
      const lead = this.offset(i) + el.currentTime - r;
      if (Math.abs(lead) <= threshold) return;
      // Ahead by less than its seeks cost: waiting for the master brings it in exactly, and
      // without a decode from the keyframe (a second and more for a picture).
      const cost = ((this.seekCost.get(el) ?? 0) / 1000) * rate;
      if (lead > 0 && lead < cost && !el.paused) {
        el.pause();
        this.held.set(el, now + (lead / rate) * 1000);
        return;
      }
      // Before any correction of its own has taught it, aimed ahead by what its last seek took.
      const guess = Math.min(LANDING_WAIT_MS, this.seekCost.get(el) ?? 0) / 1000;
      const ahead = (this.seekLag.get(el) ?? guess) * rate;
      const aim = r + ahead - this.offset(i);
      const target = this.clamp(aim, el);
      // Held at its first frame or its end already: another seek there only costs a decode.
      if (Math.abs(target - el.currentTime) < SAME_POSITION_S) return;
      setPosition(el, target);
      this.landing.set(el, { sent: now, target: el.currentTime, ahead, aimed: target === aim });
    });
    this.keepPlaying();
  }

  /**
   * Moves an element whose length just became known to the clock of those known before it, when
   * it stands further than `threshold` from it: the clip that answered last would otherwise, as
   * the master, pull every feed back to where it was left when it was still loading.
   */
  private joinSized(threshold: number): void {
    if (this.unsized.size === 0) return;
    const sized = [...this.unsized].filter((el) => Number.isFinite(el.duration));
    if (sized.length === 0) return;
    for (const el of sized) this.unsized.delete(el);
    const m = this.masterAmong((el) => !sized.includes(el));
    // None known before: the first to load sets the clock.
    if (m < 0) return;
    const r = this.offset(m) + (this.media[m] as SyncMedia).currentTime;
    this.media.forEach((el, i) => {
      if (sized.includes(el) && Math.abs(this.offset(i) + el.currentTime - r) > threshold) setPosition(el, this.clamp(r - this.offset(i), el));
    });
  }

  /**
   * While the group plays, starts again an element that is paused inside its clip at once, and
   * one standing still there after `STALL_WAIT_MS`, the wait doubling while it keeps standing.
   * One at its end, seeking or with nothing loaded is left alone.
   */
  private keepPlaying(): void {
    if (!this.playing) return;
    const now = this.timers.now();
    for (const [el, until] of this.held) {
      if (now < until) continue;
      this.held.delete(el);
      safePlay(el);
    }
    for (const el of this.media) {
      if (this.held.has(el)) continue;
      const t = el.currentTime;
      const end = Number.isFinite(el.duration) ? el.duration - END_GAP_S : Infinity;
      if (el.seeking || el.readyState === 0 || t >= end) {
        this.standing.delete(el);
        continue;
      }
      let still = this.standing.get(el);
      if (still === undefined || still.at !== t) {
        // Moving, or just stopped there: a paused one is asked at once.
        still = { at: t, since: now, wait: el.paused ? 0 : STALL_WAIT_MS };
        this.standing.set(el, still);
      }
      if (now - still.since < still.wait) continue;
      safePlay(el);
      still.since = now;
      still.wait = Math.min(MAX_STALL_WAIT_MS, Math.max(STALL_WAIT_MS, still.wait * 2));
    }
  }

  private learnLag(el: SyncMedia, took: number): void {
    const lag = Math.min(MAX_SEEK_LAG_S, Math.max(0, took));
    const before = this.seekLag.get(el);
    this.seekLag.set(el, before === undefined ? lag : (before + lag) / 2);
  }

  /** Starts every element together once each is ready (or failed), or after 5 s. */
  play(): void {
    this.cancelPending();
    if (this.media.length === 0) return;
    const waiting = this.media.filter((el) => el.readyState < HAVE_FUTURE_DATA);
    if (waiting.length === 0) {
      this.startAll();
      return;
    }
    let unsettled = waiting.length;
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      this.cancelPending();
      this.startAll();
    };
    for (const el of waiting) {
      let settled = false;
      const settle = () => {
        if (settled) return;
        settled = true;
        this.removeListenersOf(el);
        unsettled -= 1;
        if (unsettled === 0) start();
      };
      for (const type of ["canplay", "error"]) {
        el.addEventListener(type, settle);
        this.pendingListeners.push([el, type, settle]);
      }
    }
    this.pendingTimer = this.timers.setTimeout(start, START_WAIT_MS);
  }

  pause(): void {
    this.cancelPending();
    this.playing = false;
    this.landing.clear();
    this.standing.clear();
    this.held.clear();
    this.media.forEach((el) => el.pause());
  }

  private startAll(): void {
    this.playing = true;
    this.standing.clear();
    // Landed while paused: the wait for them to play on starts now.
    const now = this.timers.now();
    for (const landed of this.landing.values()) if (landed.waitFrom !== undefined) landed.waitFrom = now;
    this.media.forEach(safePlay);
  }

  /** Playback reached the end: the elements stay as they are and are no longer kept playing. */
  ended(): void {
    this.playing = false;
    this.standing.clear();
  }

  dispose(): void {
    this.cancelPending();
    this.ended();
  }

  cancelPending(): void {
    if (this.pendingTimer !== null) {
      this.timers.clearTimeout(this.pendingTimer);
      this.pendingTimer = null;
    }
    for (const [el, type, listener] of this.pendingListeners.splice(0)) el.removeEventListener(type, listener);
  }

  private removeListenersOf(el: SyncMedia): void {
    this.pendingListeners = this.pendingListeners.filter(([e, type, listener]) => {
      if (e !== el) return true;
      e.removeEventListener(type, listener);
      return false;
    });
  }
}
