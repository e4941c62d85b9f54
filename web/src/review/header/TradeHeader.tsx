import type { TradeSummary } from "../../bridge/types";
import { platformWords } from "../../platform/platform";
import { useAccountDisplay } from "../../shared/accountDisplay";
import { formatDuration, formatShortDate, formatTimeOfDay } from "../../shared/formats";
import { instrumentRoot } from "../../library/filter/filterState";
import { TAGGED_MOMENT, feedCountText, pointsText } from "./tradeFacts";

export interface TradeHeaderProps {
  trade: TradeSummary;
  onBack: () => void;
  position: { index: number; total: number } | null;
  onPrev: (() => void) | null;
  onNext: (() => void) | null;
}

/** Back to the Library, the trade's key facts, and the previous/next controls. */
export function TradeHeader({ trade, onBack, position, onPrev, onNext }: TradeHeaderProps) {
  const display = useAccountDisplay(trade.account === TAGGED_MOMENT ? undefined : [trade.account]);
  const modifier = platformWords().modifier;
  const long = trade.direction === "long";
  const tone = trade.pnl_points > 0 ? "pos" : trade.pnl_points < 0 ? "neg" : "muted";
  return (
    <header className="review-header">
      <button type="button" className="btn btn--quiet" onClick={onBack}>
        ← Library
      </button>
      <span className="review-rule" aria-hidden="true" />
      <span className="review-root">{instrumentRoot(trade.instrument)}</span>
      <span className={`review-dir review-dir--${long ? "long" : "short"}`}>{long ? "▲ Long" : "▼ Short"}</span>
      {trade.account !== TAGGED_MOMENT && (
        <span className="review-account">{display.ready ? display.label(trade.account) : ""}</span>
      )}
      <span className={`review-result review-result--${tone}`}>{pointsText(trade.pnl_points)} PTS</span>
      <span className="review-facts mono">
        {formatShortDate(trade.entry_ts)} · {formatTimeOfDay(trade.entry_ts)} · {formatDuration(trade.duration_secs)} ·{" "}
        {feedCountText(trade.clips.length)}
      </span>
      {position && (
        <span className="review-stepper">
          <button
            type="button"
            className="btn btn--quiet btn--small"
            aria-label="Previous trade"
            title={`Previous trade (${modifier}+←)`}
            disabled={onPrev === null}
            onClick={() => onPrev?.()}
          >
            ‹
          </button>
          <span className="mono">
            {position.index + 1} of {position.total}
          </span>
          <button
            type="button"
            className="btn btn--quiet btn--small"
            aria-label="Next trade"
            title={`Next trade (${modifier}+→)`}
            disabled={onNext === null}
            onClick={() => onNext?.()}
          >
            ›
          </button>
        </span>
      )}
    </header>
  );
}
