// Connects a FeedSyncGroup to the review: the slot table the tiles attach their elements to,
// the frame loop that corrects drift, and the clock and duration the controls show. The clock
// is an external store so that only the time code, scrubber and pins redraw every frame.

import { formatDuration } from "../../shared/formats";
import { PageMemory } from "../../shared/pageMemory";
import { FeedSyncGroup, type SyncMedia, type Timers, browserTimers } from "./feedSync";

export const END_TOLERANCE = 0.3;

export interface ControllerDeps {
  requestFrame: (cb: () => void) => number;
  cancelFrame: (id: number) => void;
  /** Sends a usage event. */
  track: (event: string) => void;
  timers?: Timers;
}

const MEDIA_EVENTS = ["loadedmetadata", "durationchange", "ended"] as const;

export class PlaybackController {
  readonly clock = new PageMemory(0);
  readonly duration = new PageMemory(0);
  onEnded: () => void = () => {};
  onPlay: () => void = () => {};

  private slots: (SyncMedia | null)[] = [];
  private group: FeedSyncGroup;
  private built: { count: number; offsets: string; media: SyncMedia[] } | null = null;
  private offsets: number[] = [];
  private rate = 1;
  private running = false;
  private frame: number | null = null;
  private listened: [SyncMedia, string, () => void][] = [];
  private readonly timers: Timers;

  constructor(private readonly deps: ControllerDeps) {
    this.timers = deps.timers ?? browserTimers;
    this.group = new FeedSyncGroup([], [], this.timers);
  }

  /** Slot i's element, or null when it went. */
  attach(slot: number, el: SyncMedia | null): void {
    this.slots[slot] = el;
  }

  private refs = new Map<number, (el: SyncMedia | null) => void>();

  /** The attach function of slot i, the same function on every call. */
  refFor = (slot: number): ((el: SyncMedia | null) => void) => {
    let fn = this.refs.get(slot);
    if (!fn) {
      fn = (el) => this.attach(slot, el);
      this.refs.set(slot, fn);
    }
    return fn;
  };

  /** The review's latest end and play callbacks. */
  setCallbacks(onEnded: () => void, onPlay: () => void): void {
    this.onEnded = onEnded;
    this.onPlay = onPlay;
  }

  /** Rebuilds the group when the number of elements, their offsets or the attached elements changed. */
  configure(count: number, offsets: readonly number[]): void {
    this.offsets = [...offsets];
    const text = offsets.join(",");
    const media = this.attached(count).map(([el]) => el);
    const b = this.built;
    if (b && b.count === count && b.offsets === text && b.media.length === media.length && b.media.every((el, i) => el === media[i]))
      return;
    this.rebuild(count, text);
  }

  get currentGroup(): FeedSyncGroup {
    return this.group;
  }

  get isRunning(): boolean {
    return this.running;
  }

  play(): void {
    this.group.play();
    this.startLoop();
    this.deps.track("clip_played");
    this.onPlay();
  }

  pause(): void {
    this.group.pause();
    this.stopLoop();
  }

  seek(t: number): void {
    this.group.seek(t);
    this.group.resync();
    this.clock.set(this.group.currentTime);
  }

  setRate(r: number): void {
    this.rate = r;
    this.applyRate();
  }

  /** The review went away: listeners off, pending start and frame loop cancelled. */
  dispose(): void {
    this.teardown();
    this.stopLoop();
  }

  private attached(count: number): [SyncMedia, number][] {
    const out: [SyncMedia, number][] = [];
    for (let i = 0; i < count; i++) {
      const el = this.slots[i];
      if (el) out.push([el, this.offsets[i] ?? 0]);
    }
    return out;
  }

  private rebuild(count: number, offsetsText: string): void {
    this.teardown();
    const pairs = this.attached(count);
    const media = pairs.map(([el]) => el);
    this.group = new FeedSyncGroup(
      media,
      pairs.map(([, o]) => o),
      this.timers,
      this.clock.get(),
    );
    this.built = { count, offsets: offsetsText, media };
    this.duration.set(this.group.duration);
    this.applyRate();
    for (const el of media) {
      const onMetadata = () => {
        this.duration.set(this.group.duration);
        this.applyRate();
      };
      const handlers: Record<(typeof MEDIA_EVENTS)[number], () => void> = {
        loadedmetadata: onMetadata,
        durationchange: onMetadata,
        ended: () => this.endCheck(),
      };
      for (const type of MEDIA_EVENTS) {
        el.addEventListener(type, handlers[type]);
        this.listened.push([el, type, handlers[type]]);
      }
    }
    // Playback carries on over the new group, without a usage event.
    if (this.running) this.group.play();
  }

  private teardown(): void {
    for (const [el, type, listener] of this.listened.splice(0)) el.removeEventListener(type, listener);
    this.group.dispose();
  }

  private applyRate(): void {
    for (const el of this.group.media) el.playbackRate = this.rate;
  }

  private endCheck(): void {
    const duration = this.group.duration;
    if (this.group.currentTime < duration - END_TOLERANCE) return;
    this.group.ended();
    this.stopLoop();
    this.clock.set(duration);
    this.onEnded();
  }

  private startLoop(): void {
    if (this.running) return;
    this.running = true;
    const step = () => {
      if (!this.running) return;
      this.group.resync();
      this.clock.set(this.group.currentTime);
      this.frame = this.deps.requestFrame(step);
    };
    this.frame = this.deps.requestFrame(step);
  }

  private stopLoop(): void {
    this.running = false;
    if (this.frame !== null) {
      this.deps.cancelFrame(this.frame);
      this.frame = null;
    }
  }
}

/** The clock text of a time in seconds: 0:05, 12:34, 1:02:05; 0:00 for nonsense. */
export function formatClock(s: number): string {
  return formatDuration(Number.isFinite(s) && s > 0 ? Math.floor(s) : 0);
}

/** t within [0, d]; 0 while d is unknown or not positive. */
export function clampTime(t: number, d: number): number {
  if (!Number.isFinite(d) || d <= 0) return 0;
  return Math.max(0, Math.min(t, d));
}

/** Seconds from the earliest footage start to each clip's; 0 for a clip without one. */
export function clipOffsets(clips: readonly { footage_start_ts: string | null }[]): number[] {
  const starts = clips.map((c) => (c.footage_start_ts === null ? NaN : Date.parse(c.footage_start_ts)));
  const known = starts.filter((v) => !Number.isNaN(v));
  const base = known.length === 0 ? 0 : Math.min(...known);
  return starts.map((v) => (Number.isNaN(v) ? 0 : (v - base) / 1000));
}
