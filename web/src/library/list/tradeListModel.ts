// What the trade list derives from its rows: how a clip status behaves, the stats strip, the
// selection state and open-position ages.

import type { ClipStatus, OpenPosition, TradeSummary } from "../../bridge/types";
import { dayText } from "../filter/filterState";

export interface ClipStatusInfo {
  openable: boolean;
  label: string | null;
  className: string | null;
}

export function clipStatusInfo(status: ClipStatus | string): ClipStatusInfo {
  switch (status) {
    case "ready":
      return { openable: true, label: null, className: null };
    case "pending":
      return { openable: false, label: "Processing…", className: "lib-status--pending" };
    case "no_footage":
      return { openable: false, label: "No clip", className: "lib-status--none" };
    case "failed":
      return { openable: false, label: "Failed", className: "lib-status--failed" };
    default:
      return { openable: false, label: "Unknown", className: "lib-status--none" };
  }
}

export interface TradeStats {
  count: number;
  net: number;
  average: number;
  wins: number;
  losses: number;
  /** Whole percent, or null without decided rows. */
  winRate: number | null;
}

/** The three figures over the listed rows, tagged moments included. */
export function tradeStats(rows: readonly TradeSummary[]): TradeStats {
  let net = 0;
  let wins = 0;
  let decided = 0;
  for (const r of rows) {
    net += r.pnl_points;
    if (r.pnl_points !== 0) decided++;
    if (r.pnl_points > 0) wins++;
  }
  const count = rows.length;
  return {
    count,
    net,
    average: count === 0 ? 0 : net / count,
    wins,
    losses: decided - wins,
    winRate: decided === 0 ? null : Math.round((wins / decided) * 100),
  };
}

export type SelectionState = "none" | "some" | "all";

export function selectionState(selected: ReadonlySet<string>, rowCount: number): SelectionState {
  if (selected.size === 0 || rowCount === 0) return "none";
  return selected.size >= rowCount ? "all" : "some";
}

/** The selection without ids that are no longer listed; the same set when nothing left. */
export function pruneSelection(selected: ReadonlySet<string>, rows: readonly TradeSummary[]): ReadonlySet<string> {
  if (selected.size === 0) return selected;
  const listed = new Set(rows.map((r) => r.id));
  const kept = [...selected].filter((id) => listed.has(id));
  return kept.length === selected.size ? selected : new Set(kept);
}

export const STALE_AFTER_SECS = 600;

/** Whole seconds the position has been open, at least 0. */
export function positionAge(p: OpenPosition, nowMs: number): number {
  const entry = Date.parse(p.entry_ts);
  if (Number.isNaN(entry)) return 0;
  return Math.max(0, Math.floor((nowMs - entry) / 1000));
}

export const isStale = (ageSecs: number) => ageSecs > STALE_AFTER_SECS;

/** Instrument roots of the listed rows in their order, each once. */
export function listedRoots(rows: readonly TradeSummary[], root: (instrument: string) => string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const r of rows) {
    const x = root(r.instrument);
    if (!seen.has(x)) {
      seen.add(x);
      out.push(x);
    }
  }
  return out;
}

/** "velto-trades-{local date}.csv": the library works in local days. */
export function csvFileName(now: Date = new Date()): string {
  return `velto-trades-${dayText(now)}.csv`;
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
