import type { TradeSummary } from "../bridge/types";
import { isTypingTarget } from "../shared/keys";

/** The rows a Review can step through: those whose clips are ready, in their order. */
export function reviewableTrades(rows: readonly TradeSummary[]): TradeSummary[] {
  return rows.filter((r) => r.clip_status === "ready");
}

/** Where a trade stands among the review rows, or null when it is not among them. */
export function reviewPosition(
  rows: readonly TradeSummary[],
  trade: TradeSummary,
): { index: number; total: number } | null {
  const index = rows.findIndex((r) => r.id === trade.id);
  return index < 0 ? null : { index, total: rows.length };
}

type KeyLike = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "defaultPrevented" | "target">;

/** Ctrl or Cmd with ArrowLeft / ArrowRight steps between trades, also from a focused button. */
export function stepDirection(e: KeyLike): -1 | 1 | null {
  if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return null;
  if (isTypingTarget(e.target)) return null;
  return e.key === "ArrowLeft" ? -1 : 1;
}
