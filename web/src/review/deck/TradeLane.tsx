import type { TradeSummary } from "../../bridge/types";
import { clampTime, formatClock } from "../playback/playbackController";
import { type LaneFractions, signedPoints } from "./lane";

export interface TradeLaneProps {
  trade: Pick<TradeSummary, "mfe_points" | "mae_points">;
  lane: LaneFractions;
  duration: number;
  seekable: boolean;
  seek: (t: number) => void;
}

interface Mark {
  name: "IN" | "OUT" | "Peak" | "Heat";
  frac: number;
  caption: string;
  above: boolean;
}

/** The trade's span with its entry, exit, peak and heat marks, in clip time when it can be. */
export function TradeLane({ trade, lane, duration, seekable, seek }: TradeLaneProps) {
  const marks: Mark[] = [
    { name: "IN", frac: lane.inFrac, caption: "IN", above: false },
    { name: "OUT", frac: lane.outFrac, caption: "OUT", above: false },
  ];
  if (lane.peakFrac !== null && trade.mfe_points !== null)
    marks.push({ name: "Peak", frac: lane.peakFrac, caption: signedPoints(trade.mfe_points), above: true });
  if (lane.heatFrac !== null && trade.mae_points !== null)
    marks.push({ name: "Heat", frac: lane.heatFrac, caption: signedPoints(trade.mae_points), above: true });
  const clickable = lane.clipTime && seekable;

  return (
    <div className="deck-lane" role="group" aria-label="Trade">
      <div className="deck-lane-track">
        <div
          className="deck-lane-band"
          style={{ left: `${lane.inFrac * 100}%`, width: `${Math.max(0, lane.outFrac - lane.inFrac) * 100}%` }}
        />
        {marks.map((m) => {
          const cls = `deck-mark deck-mark--${m.name.toLowerCase()}${m.above ? " is-above" : ""}`;
          const style = { left: `${m.frac * 100}%` };
          const body = (
            <>
              <span className="deck-mark-dot" aria-hidden="true" />
              <span className="deck-mark-caption">{m.caption}</span>
            </>
          );
          if (!clickable)
            return (
              <span key={m.name} className={cls} style={style} title={m.name}>
                {body}
              </span>
            );
          const text = `${m.name} — ${formatClock(m.frac * duration)}`;
          return (
            <button
              key={m.name}
              type="button"
              className={cls}
              style={style}
              title={text}
              aria-label={text}
              onClick={() => seek(clampTime(m.frac * duration, duration))}
            >
              {body}
            </button>
          );
        })}
      </div>
      {trade.mfe_points === null && trade.mae_points === null && (
        <span className="deck-lane-note">excursion not provided by the trading platform</span>
      )}
    </div>
  );
}
