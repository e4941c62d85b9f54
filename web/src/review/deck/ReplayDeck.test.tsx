import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FeedPlayerProps } from "../feeds/FeedPlayer";
import { flush } from "../../test/fakeCore";
import { TRADE, loadAll, loadMedia, mediaByPath, renderReview, reviewCore, stubPlayback } from "../../test/reviewFixtures";

// Tiles reduced to their video, counting how often they are drawn.
let tileRenders = 0;
vi.mock("../feeds/FeedPlayer", () => ({
  FeedPlayer: (p: FeedPlayerProps) => {
    tileRenders++;
    return (
      <div className="feed-tile" hidden={p.hidden}>
        <video ref={p.videoRef} src={`asset:${p.clip.path}`} onError={p.onError} />
      </div>
    );
  },
}));

const settle = () => act(() => flush(10));
const clock = () => document.querySelector(".deck-timecode")?.textContent;
const frame = () => act(() => vi.advanceTimersToNextFrame());
const playButton = () => screen.getByRole("button", { name: /^(Play|Pause)$/ });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
  tileRenders = 0;
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the deck on one clock", () => {
  it("moves the time code every frame without drawing the tiles again, and corrects drift", async () => {
    stubPlayback();
    reviewCore();
    renderReview();
    await settle();
    loadAll();
    await settle();
    const m = mediaByPath();
    act(() => fireEvent.click(playButton()));
    await settle();
    const drawn = tileRenders;
    const left = m.get("/clips/t1/monitor-1.mp4") as HTMLMediaElement;
    const right = m.get("/clips/t1/monitor-2.mp4") as HTMLMediaElement;
    const window = m.get("/clips/t1/window-77.mp4") as HTMLMediaElement;
    // At clip time 12: the 2.0 s later feed is 0.1 s off (left alone), the 3.5 s one 0.5 s (moved).
    left.currentTime = 12;
    right.currentTime = 10.1;
    window.currentTime = 9;
    frame();
    expect(clock()).toBe("0:12 / 1:40");
    expect(right.currentTime).toBe(10.1);
    expect(window.currentTime).toBe(8.5);
    left.currentTime = 13.4;
    frame();
    expect(clock()).toBe("0:13 / 1:40");
    expect(tileRenders).toBe(drawn);
  });

  it("waits for a clip still loading, starts at canplay, and starts everything after 5 s otherwise", async () => {
    const { play } = stubPlayback();
    reviewCore();
    const { unmount } = renderReview();
    await settle();
    loadAll();
    const late = mediaByPath().get("/clips/t1/monitor-2.mp4") as HTMLMediaElement;
    loadMedia(late, 96, 2);
    await settle();
    act(() => fireEvent.click(playButton()));
    expect(play).not.toHaveBeenCalled();
    act(() => {
      late.dispatchEvent(new Event("canplay"));
    });
    expect(play).toHaveBeenCalledTimes(4);
    unmount();

    play.mockClear();
    renderReview({ trade: { ...TRADE, id: "t9" } });
    await settle();
    loadAll();
    loadMedia(mediaByPath().get("/clips/t1/window-77.mp4") as HTMLMediaElement, 90, 1);
    await settle();
    act(() => fireEvent.click(playButton()));
    act(() => vi.advanceTimersByTime(4999));
    expect(play).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(play).toHaveBeenCalledTimes(4);
  });

  it("a pause during the wait starts nothing later", async () => {
    const { play } = stubPlayback();
    reviewCore();
    renderReview();
    await settle();
    loadAll();
    loadMedia(mediaByPath().get("/clips/t1/monitor-2.mp4") as HTMLMediaElement, 96, 0);
    await settle();
    act(() => fireEvent.click(playButton()));
    act(() => fireEvent.click(playButton()));
    act(() => vi.advanceTimersByTime(6000));
    expect(play).not.toHaveBeenCalled();
  });

  it("at the end the clock shows the duration and the button reads Play again", async () => {
    stubPlayback();
    reviewCore();
    renderReview();
    await settle();
    loadAll();
    await settle();
    act(() => fireEvent.click(playButton()));
    expect(playButton()).toHaveAccessibleName("Pause");
    const m = mediaByPath();
    const short = m.get("/clips/t1/window-77.mp4") as HTMLMediaElement;
    const master = m.get("/clips/t1/monitor-1.mp4") as HTMLMediaElement;
    master.currentTime = 93.5;
    act(() => {
      short.dispatchEvent(new Event("ended"));
    });
    expect(playButton()).toHaveAccessibleName("Pause");
    master.currentTime = 99.8;
    act(() => {
      master.dispatchEvent(new Event("ended"));
    });
    expect(playButton()).toHaveAccessibleName("Play");
    expect(clock()).toBe("1:40 / 1:40");
  });

  it("a reorder during playback carries playback on over the new order without a press of Play", async () => {
    const { play } = stubPlayback();
    const core = reviewCore({ set_source_order: () => null });
    renderReview();
    await settle();
    loadAll();
    await settle();
    act(() => fireEvent.click(playButton()));
    await settle();
    expect(play).toHaveBeenCalledTimes(4);
    const chips = [...document.querySelectorAll(".feed-chip")];
    fireEvent.dragStart(chips[0] as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.dragOver(chips[2] as Element);
    fireEvent.drop(chips[2] as Element);
    await settle();
    expect(play).toHaveBeenCalledTimes(8);
    expect(playButton()).toHaveAccessibleName("Pause");
    expect(core.tracked().filter((t) => t.event === "clip_played")).toHaveLength(1);
    const left = mediaByPath().get("/clips/t1/monitor-1.mp4") as HTMLMediaElement;
    left.currentTime = 20;
    frame();
    expect(clock()).toBe("0:20 / 1:40");
    expect((mediaByPath().get("/clips/t1/monitor-2.mp4") as HTMLMediaElement).currentTime).toBe(18);
  });

  it("a rate chosen before metadata reaches the clips when they load", async () => {
    reviewCore();
    renderReview();
    await settle();
    act(() => fireEvent.click(screen.getByRole("button", { name: "2×" })));
    expect(screen.getByRole("button", { name: "2×" })).toHaveAttribute("aria-pressed", "true");
    loadAll();
    await settle();
    expect([...mediaByPath().values()].map((el) => el.playbackRate)).toEqual([2, 2, 2, 2]);
    expect(screen.getAllByRole("button", { name: /×$/ }).map((b) => b.textContent)).toEqual(["0.5×", "1×", "2×", "3×", "4×"]);
  });
});
