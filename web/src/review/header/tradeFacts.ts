// Texts and marks of the trade header and the baseline card.

import type { TradeBaselines, TradeSummary } from "../../bridge/types";

/** "+1.5" above 0, "-0.8" below, "0.0" at 0. */
export function pointsText(v: number): string {
  const text = v.toFixed(1);
  if (v > 0) return `+${text}`;
  return text === "-0.0" ? "0.0" : text;
}

export const BASELINE_FACTOR = 1.75;

/** A size well beyond the usual: strictly more than 1.75 times the average. */
export function sizeMarked(trade: Pick<TradeSummary, "size_peak">, b: TradeBaselines | null): boolean {
  return b !== null && b.avg_size !== null && b.avg_size > 0 && trade.size_peak > BASELINE_FACTOR * b.avg_size;
}

/** A heat well beyond the usual: strictly below 1.75 times a negative average MAE. */
export function heatMarked(trade: Pick<TradeSummary, "mae_points">, b: TradeBaselines | null): boolean {
  return (
    b !== null &&
    trade.mae_points !== null &&
    b.avg_mae_points !== null &&
    b.avg_mae_points < 0 &&
    trade.mae_points < BASELINE_FACTOR * b.avg_mae_points
  );
}

export const TAGGED_MOMENT = "TAG";

export const feedCountText = (n: number) => `${n} feed${n === 1 ? "" : "s"}`;
