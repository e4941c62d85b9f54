import { type ReactNode, useEffect, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import type { TradeBaselines, TradeSummary } from "../../bridge/types";
import { instrumentRoot } from "../../library/filter/filterState";
import { useAccountDisplay } from "../../shared/accountDisplay";
import { formatDuration } from "../../shared/formats";
import { TAGGED_MOMENT, heatMarked, pointsText, sizeMarked } from "./tradeFacts";

type Tone = "pos" | "neg" | null;

function BaselineStat({
  label,
  value,
  tone,
  average,
  note = "n/a",
  marked = false,
}: {
  label: string;
  value: ReactNode | null;
  tone: Tone;
  average: string | null;
  note?: string;
  marked?: boolean;
}) {
  let cls = "baseline-stat";
  if (marked) cls += " is-marked";
  return (
    <div className={cls}>
      <div className="baseline-label">{label}</div>
      {value === null ? (
        <>
          <div className="baseline-value">—</div>
          <div className="baseline-vs">{note}</div>
        </>
      ) : (
        <>
          <div className={`baseline-value${tone ? ` baseline-value--${tone}` : ""}`}>{value}</div>
          <div className="baseline-vs">{average === null ? "—" : `vs ${average}`}</div>
        </>
      )}
    </div>
  );
}

const toneOf = (v: number): Tone => (v > 0 ? "pos" : v < 0 ? "neg" : null);
const ptsOrNull = (v: number | null) => (v === null ? null : pointsText(v));

/** The trade beside the trader's averages for the same instrument root (and account). */
export function BaselineCard({ trade }: { trade: TradeSummary }) {
  const root = instrumentRoot(trade.instrument);
  const account = trade.account === TAGGED_MOMENT ? null : trade.account;
  const display = useAccountDisplay(account === null ? undefined : [account]);
  const [baselines, setBaselines] = useState<TradeBaselines | null>(null);

  useEffect(() => {
    let gone = false;
    bridge.tradeBaselines(root, account).then(
      (b) => {
        if (!gone) setBaselines(b);
      },
      (e: unknown) => console.error("tradeBaselines failed:", e),
    );
    return () => {
      gone = true;
    };
  }, [trade.id, root, account]);

  const b = baselines;
  const result = trade.pnl_points > 0 ? "Win" : trade.pnl_points < 0 ? "Loss" : "Scratch";
  return (
    <section className="review-card baseline" aria-label="Tale of the tape">
      <div className="review-card-head">
        <h3 className="review-card-title">
          Tale of the <em>Tape</em>
        </h3>
        <span className="baseline-note">
          vs your {root} baseline{account !== null && display.ready ? ` on ${display.label(account)}` : ""}
        </span>
      </div>
      <div className="baseline-grid">
        <BaselineStat
          label="Size"
          value={`×${trade.size_peak}`}
          tone={null}
          average={b?.avg_size != null ? `×${b.avg_size.toFixed(1)}` : null}
          marked={sizeMarked(trade, b)}
        />
        <BaselineStat
          label="Hold"
          value={formatDuration(trade.duration_secs)}
          tone={null}
          average={b?.avg_hold_secs != null ? formatDuration(Math.round(b.avg_hold_secs)) : null}
        />
        <BaselineStat
          label="Peak · MFE"
          value={ptsOrNull(trade.mfe_points)}
          tone="pos"
          average={ptsOrNull(b?.avg_mfe_points ?? null)}
          note="not recorded"
        />
        <BaselineStat
          label="Heat · MAE"
          value={ptsOrNull(trade.mae_points)}
          tone="neg"
          average={ptsOrNull(b?.avg_mae_points ?? null)}
          note="not recorded"
          marked={heatMarked(trade, b)}
        />
        <BaselineStat
          label="Points"
          value={pointsText(trade.pnl_points)}
          tone={toneOf(trade.pnl_points)}
          average={ptsOrNull(b?.avg_pnl_points ?? null)}
        />
        <BaselineStat
          label="Result"
          value={result}
          tone={toneOf(trade.pnl_points)}
          average={b?.win_rate != null ? `${Math.round(b.win_rate * 100)}% W` : null}
        />
      </div>
    </section>
  );
}
