// The controls that follow the clock: only these subscribe to it, so the deck itself does not
// redraw on every frame.

import type { PointerEvent as ReactPointerEvent } from "react";
import type { MomentTag } from "../../bridge/types";
import type { PageMemory } from "../../shared/pageMemory";
import { clampTime, formatClock } from "../playback/playbackController";
import { useClock } from "../playback/usePlaybackController";

export const SEEK_STEP = 5;

export function TimeCode({ clock, duration }: { clock: PageMemory<number>; duration: number }) {
  const t = useClock(clock);
  return (
    <span className="deck-timecode mono">
      {formatClock(t)} / {formatClock(duration)}
    </span>
  );
}

export function TimeScale({ duration, seekable }: { duration: number; seekable: boolean }) {
  return (
    <div className="deck-scale mono" aria-hidden="true">
      {[0, 0.25, 0.5, 0.75, 1].map((k) => (
        <span key={k}>{formatClock(seekable ? duration * k : 0)}</span>
      ))}
    </div>
  );
}

export interface ScrubberProps {
  clock: PageMemory<number>;
  duration: number;
  seekable: boolean;
  moments: readonly MomentTag[];
  seek: (t: number) => void;
}

export function Scrubber({ clock, duration, seekable, moments, seek }: ScrubberProps) {
  const t = useClock(clock);
  const progress = seekable ? Math.min(t, duration) / duration : 0;

  const seekAt = (e: ReactPointerEvent<HTMLDivElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    const fraction = rect.width > 0 ? (e.clientX - rect.left) / rect.width : 0;
    seek(clampTime(fraction * duration, duration));
  };

  return (
    <div
      className={`deck-scrubber${seekable ? "" : " is-disabled"}`}
      role="slider"
      aria-label="Seek"
      aria-valuemin={0}
      aria-valuemax={seekable ? Math.round(duration) : 0}
      aria-valuenow={Math.round(t)}
      aria-valuetext={formatClock(t)}
      aria-disabled={!seekable}
      tabIndex={seekable ? 0 : -1}
      onPointerDown={(e) => {
        if (!seekable) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        seekAt(e);
      }}
      onPointerMove={(e) => {
        if (seekable && e.buttons === 1) seekAt(e);
      }}
      onKeyDown={(e) => {
        if (!seekable || e.ctrlKey || e.metaKey || e.altKey) return;
        let target: number | null = null;
        if (e.key === "ArrowRight") target = clock.get() + SEEK_STEP;
        else if (e.key === "ArrowLeft") target = clock.get() - SEEK_STEP;
        else if (e.key === "Home") target = 0;
        else if (e.key === "End") target = duration;
        if (target === null) return;
        // Consumed, so the page-wide keys don't act on it again.
        e.preventDefault();
        seek(clampTime(target, duration));
      }}
    >
      <div className="deck-scrub-track">
        <div className="deck-scrub-fill" style={{ width: `${progress * 100}%` }} />
        <div className="deck-scrub-head" style={{ left: `${progress * 100}%` }} />
      </div>
      {seekable &&
        moments.map((m) => {
          const at = clampTime(m.t_secs, duration);
          const text = `${formatClock(m.t_secs)} — ${m.label}`;
          return (
            <button
              key={m.id}
              type="button"
              className="deck-pin"
              style={{ left: `${(at / duration) * 100}%` }}
              title={text}
              aria-label={`Jump to ${text}`}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => seek(at)}
            />
          );
        })}
    </div>
  );
}
