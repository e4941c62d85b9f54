// Where the trade's marks sit on the lane under the scrubber, and where the jumps land.

import type { ClipRef, TradeSummary } from "../../bridge/types";
import { clampTime } from "../playback/playbackController";

export interface LaneFractions {
  /** The marks are placed in clip time (else across the trade's own span). */
  clipTime: boolean;
  inFrac: number;
  outFrac: number;
  peakFrac: number | null;
  heatFrac: number | null;
}

const clamp01 = (v: number) => Math.max(0, Math.min(1, v));
const instant = (text: string | null | undefined) => (text ? Date.parse(text) : NaN);

export function laneFractions(
  trade: Pick<TradeSummary, "entry_ts" | "exit_ts" | "mfe_at" | "mae_at">,
  videoFeeds: readonly Pick<ClipRef, "footage_start_ts">[],
  duration: number,
): LaneFractions {
  const entry = instant(trade.entry_ts);
  const exit = instant(trade.exit_ts);
  const starts = videoFeeds.map((c) => instant(c.footage_start_ts)).filter((v) => !Number.isNaN(v));
  const origin = starts.length === 0 ? NaN : Math.min(...starts);
  if (!Number.isNaN(origin) && !Number.isNaN(entry) && !Number.isNaN(exit) && Number.isFinite(duration) && duration > 0) {
    const frac = (text: string | null) => {
      const x = instant(text);
      return Number.isNaN(x) ? null : clamp01((x - origin) / 1000 / duration);
    };
    return {
      clipTime: true,
      inFrac: frac(trade.entry_ts) as number,
      outFrac: frac(trade.exit_ts) as number,
      peakFrac: frac(trade.mfe_at),
      heatFrac: frac(trade.mae_at),
    };
  }
  const span = Number.isNaN(entry) || Number.isNaN(exit) ? 0 : exit - entry;
  const along = (text: string | null) => {
    const x = instant(text);
    if (Number.isNaN(x) || Number.isNaN(entry) || span <= 0) return null;
    return clamp01((x - entry) / span);
  };
  return { clipTime: false, inFrac: 0, outFrac: 1, peakFrac: along(trade.mfe_at), heatFrac: along(trade.mae_at) };
}

export const JUMP_LEAD_SECS = 3;

/** A jump lands 3 s before its mark; only in clip time with a known duration. */
export function jumpTarget(lane: LaneFractions, mark: "entry" | "exit", duration: number): number | null {
  if (!lane.clipTime || !Number.isFinite(duration) || duration <= 0) return null;
  const frac = mark === "entry" ? lane.inFrac : lane.outFrac;
  return clampTime(Math.min(Math.max(frac * duration - JUMP_LEAD_SECS, 0), duration), duration);
}

/** "+" from zero up, "−" below, then one decimal: the excursion captions. */
export function signedPoints(v: number): string {
  return `${v >= 0 ? "+" : "\u2212"}${Math.abs(v).toFixed(1)}`;
}
