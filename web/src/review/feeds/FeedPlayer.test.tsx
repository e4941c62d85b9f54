import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClipRef } from "../../bridge/types";
import { DEFAULT_ZOOM } from "./zoom";
import { FeedPlayer } from "./FeedPlayer";

// A ResizeObserver the test drives: each call reports a new size of every observed box.
const observers: { cb: ResizeObserverCallback; targets: Element[] }[] = [];
class TestResizeObserver {
  private entry: { cb: ResizeObserverCallback; targets: Element[] };
  constructor(cb: ResizeObserverCallback) {
    this.entry = { cb, targets: [] };
    observers.push(this.entry);
  }
  observe(el: Element) {
    this.entry.targets.push(el);
  }
  unobserve() {}
  disconnect() {
    this.entry.targets = [];
  }
}
const resizeTo = (width: number, height: number) =>
  act(() => {
    for (const o of observers)
      o.cb(
        o.targets.map((target) => ({ target, contentRect: { width, height } }) as unknown as ResizeObserverEntry),
        {} as ResizeObserver,
      );
  });

const clip: ClipRef = {
  source_id: "monitor-1",
  path: "/clips/t1/monitor-1.mp4",
  label: "MON-1",
  source_label: "MON-1",
  footage_start_ts: null,
  process_name: null,
};

// The tile's video with the state a test gives it, counting the positions set on it.
function tile(state: { paused: boolean; seeking?: boolean; readyState?: number }) {
  let el: HTMLVideoElement | null = null;
  const seeks: number[] = [];
  const videoRef = vi.fn((v: HTMLVideoElement | null) => {
    if (!v) return;
    el = v;
    let at = 4.2;
    Object.defineProperties(v, {
      paused: { get: () => state.paused },
      seeking: { get: () => state.seeking ?? false },
      readyState: { get: () => state.readyState ?? 4 },
      currentTime: {
        get: () => at,
        set: (t: number) => {
          at = t;
          seeks.push(t);
        },
      },
    });
  });
  render(
    <FeedPlayer
      clip={clip}
      feedNo={1}
      hidden={false}
      failed={false}
      onError={() => {}}
      videoRef={videoRef}
      zoom={{ ...DEFAULT_ZOOM }}
      onZoomChange={() => {}}
    />,
  );
  return { seeks, videoRef, el: () => el };
}

beforeEach(() => {
  observers.length = 0;
  vi.stubGlobal("ResizeObserver", TestResizeObserver);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("a feed tile that changes size", () => {
  it("has a paused picture presented again once the resize rests, within a frame of where it stood", () => {
    const t = tile({ paused: true });
    expect(t.videoRef).toHaveBeenCalledWith(t.el());
    resizeTo(800, 450);
    resizeTo(600, 340);
    resizeTo(500, 280);
    act(() => vi.advanceTimersByTime(1000));
    // The first report is the size it came with; the drag gives one seek, not one per step.
    expect(t.seeks).toEqual([expect.closeTo(4.2, 2)]);
  });

  it.each([
    ["playing", { paused: false }],
    ["seeking", { paused: true, seeking: true }],
    ["without a frame yet", { paused: true, readyState: 1 }],
  ])("leaves an element alone while %s", (_, state) => {
    const t = tile(state);
    resizeTo(800, 450);
    resizeTo(600, 340);
    act(() => vi.advanceTimersByTime(1000));
    expect(t.seeks).toEqual([]);
  });

  it("does nothing for a report of the same size", () => {
    const t = tile({ paused: true });
    resizeTo(800, 450);
    resizeTo(800, 450);
    act(() => vi.advanceTimersByTime(1000));
    expect(t.seeks).toEqual([]);
  });
});
