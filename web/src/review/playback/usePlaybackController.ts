import { useEffect, useLayoutEffect, useMemo, useState, useSyncExternalStore } from "react";
import { bridge } from "../../bridge/commandBridge";
import type { PageMemory } from "../../shared/pageMemory";
import { PlaybackController } from "./playbackController";

export interface Playback {
  /** The attach function of slot i (stable per slot). */
  setRef: (slot: number) => (el: HTMLMediaElement | null) => void;
  /** The shared clock; read it with `useClock` where it is drawn. */
  clock: PageMemory<number>;
  duration: number;
  play: () => void;
  pause: () => void;
  seek: (t: number) => void;
  setRate: (r: number) => void;
  controller: PlaybackController;
}

export function useClock(store: PageMemory<number>): number {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/** One controller per review: the elements attach through `setRef`, the group follows count and offsets. */
export function usePlaybackController(
  count: number,
  offsets: readonly number[],
  onEnded: () => void,
  onPlay: () => void,
): Playback {
  const [controller] = useState(
    () =>
      new PlaybackController({
        requestFrame: (cb) => requestAnimationFrame(cb),
        cancelFrame: (id) => cancelAnimationFrame(id),
        track: (event) => bridge.track(event),
      }),
  );

  useEffect(() => {
    controller.setCallbacks(onEnded, onPlay);
  });

  // After the elements of this commit attached (refs are set before layout effects run).
  const offsetsText = offsets.join(",");
  useLayoutEffect(() => {
    controller.configure(count, offsetsText === "" ? [] : offsetsText.split(",").map(Number));
  });

  useEffect(() => () => controller.dispose(), [controller]);

  const setRef = controller.refFor as (slot: number) => (el: HTMLMediaElement | null) => void;

  const duration = useClock(controller.duration);

  return useMemo(
    () => ({
      setRef,
      clock: controller.clock,
      duration,
      play: () => controller.play(),
      pause: () => controller.pause(),
      seek: (t: number) => controller.seek(t),
      setRate: (r: number) => controller.setRate(r),
      controller,
    }),
    [controller, duration, setRef],
  );
}
