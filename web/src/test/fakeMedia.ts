// A stand-in media element for the playback engine: its position moves only when a test says so.

import type { SyncMedia } from "../review/playback/feedSync";

/** A media element that plays only when told, with the events the group listens for. */
export class FakeMedia implements SyncMedia {
  currentTime = 0;
  duration = NaN;
  readyState = 0;
  seeking = false;
  playbackRate = 1;
  playing = false;
  /** How often play() was called. */
  plays = 0;
  seeks: number[] = [];
  private listeners = new Map<string, Set<() => void>>();
  playResult: "ok" | "throw" | "reject" = "ok";

  constructor(fields: Partial<Pick<FakeMedia, "duration" | "readyState" | "currentTime">> = {}) {
    Object.assign(this, fields);
    let position = this.currentTime;
    Object.defineProperty(this, "currentTime", {
      get: () => position,
      set: (t: number) => {
        position = t;
        this.seeks.push(t);
      },
    });
  }

  get paused() {
    return !this.playing;
  }

  play() {
    this.plays += 1;
    if (this.playResult === "throw") throw new Error("NotAllowedError");
    this.playing = true;
    return this.playResult === "reject" ? Promise.reject(new Error("aborted")) : Promise.resolve();
  }

  pause() {
    this.playing = false;
  }

  addEventListener(type: string, l: () => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)?.add(l);
  }

  removeEventListener(type: string, l: () => void) {
    this.listeners.get(type)?.delete(l);
  }

  listenerCount(type?: string) {
    if (type) return this.listeners.get(type)?.size ?? 0;
    return [...this.listeners.values()].reduce((n, s) => n + s.size, 0);
  }

  fire(type: string) {
    for (const l of [...(this.listeners.get(type) ?? [])]) l();
  }

  /** Moves the position without counting a seek, as playback does. */
  advance(by: number) {
    const seeks = this.seeks.length;
    this.currentTime += by;
    this.seeks.length = seeks;
  }
}
