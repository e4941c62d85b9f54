// The one record that narrows and orders the Library's trades, its named actions, and how it
// becomes the core's ClipFilter. The record lives in page memory: it outlives the trade list,
// a review and the summary, and is lost on reload.

import type { AccountAlias, ClipFilter, Direction, SortDir, SortKey } from "../../bridge/types";
import { PageMemory, usePageMemory } from "../../shared/pageMemory";

export interface TradeFilterState {
  instrument: string | null;
  direction: Direction | null;
  outcome: "win" | "loss" | null;
  since: string | null;
  until: string | null;
  tag_id: string | null;
  account: string | null;
  accountTags: string[];
  unwatched: boolean;
  minPoints: number | null;
  maxPoints: number | null;
  minDuration: number | null;
  maxDuration: number | null;
  sortKey: SortKey;
  sortDir: SortDir;
}

export const DEFAULT_FILTER: Readonly<TradeFilterState> = Object.freeze({
  instrument: null,
  direction: null,
  outcome: null,
  since: null,
  until: null,
  tag_id: null,
  account: null,
  accountTags: [],
  unwatched: false,
  minPoints: null,
  maxPoints: null,
  minDuration: null,
  maxDuration: null,
  sortKey: "time",
  sortDir: "desc",
});

export type FilterAction =
  | { type: "setInstrument"; value: string | null }
  | { type: "setDirection"; value: Direction | null }
  | { type: "setOutcome"; value: "win" | "loss" | null }
  | { type: "setSince"; value: string | null }
  | { type: "setUntil"; value: string | null }
  | { type: "setTagId"; value: string | null }
  | { type: "setAccount"; value: string | null }
  | { type: "setAccountTags"; value: string[] }
  | { type: "setUnwatched"; value: boolean }
  | { type: "setMinPoints"; value: number | null }
  | { type: "setMaxPoints"; value: number | null }
  | { type: "setMinDuration"; value: number | null }
  | { type: "setMaxDuration"; value: number | null }
  | { type: "toggleSort"; value: SortKey }
  | { type: "reset" };

/** The state after one action; the state given is never changed. */
export function reduceFilter(state: TradeFilterState, action: FilterAction): TradeFilterState {
  switch (action.type) {
    case "setInstrument":
      return { ...state, instrument: action.value };
    case "setDirection":
      return { ...state, direction: action.value };
    case "setOutcome":
      return { ...state, outcome: action.value };
    case "setSince":
      return { ...state, since: action.value };
    case "setUntil":
      return { ...state, until: action.value };
    case "setTagId":
      return { ...state, tag_id: action.value };
    case "setAccount":
      return { ...state, account: action.value };
    case "setAccountTags":
      return { ...state, accountTags: [...action.value] };
    case "setUnwatched":
      return { ...state, unwatched: action.value };
    case "setMinPoints":
      return { ...state, minPoints: action.value };
    case "setMaxPoints":
      return { ...state, maxPoints: action.value };
    case "setMinDuration":
      return { ...state, minDuration: action.value };
    case "setMaxDuration":
      return { ...state, maxDuration: action.value };
    case "toggleSort":
      if (action.value === state.sortKey) return { ...state, sortDir: state.sortDir === "asc" ? "desc" : "asc" };
      return { ...state, sortKey: action.value, sortDir: "desc" };
    case "reset":
      return { ...DEFAULT_FILTER, accountTags: [] };
  }
}

/** Whether anything narrows the list; the sort never counts. */
export function isFilterActive(s: TradeFilterState): boolean {
  return (
    s.account !== null ||
    s.instrument !== null ||
    s.outcome !== null ||
    s.direction !== null ||
    s.since !== null ||
    s.until !== null ||
    s.tag_id !== null ||
    s.minPoints !== null ||
    s.maxPoints !== null ||
    s.minDuration !== null ||
    s.maxDuration !== null ||
    s.accountTags.length > 0 ||
    s.unwatched
  );
}

/** How many of the four numeric bounds are set. */
export function numericBoundCount(s: TradeFilterState): number {
  return [s.minPoints, s.maxPoints, s.minDuration, s.maxDuration].filter((v) => v !== null).length;
}

/**
 * The accounts whose alias carries every selected tag (case ignored), in alias order; null
 * without selected tags. An empty list is a filter no account passes.
 */
export function accountsForTags(selected: readonly string[], aliases: readonly AccountAlias[]): string[] | null {
  if (selected.length === 0) return null;
  const wanted = selected.map((t) => t.toLowerCase());
  return aliases
    .filter((a) => {
      const own = (a.tags ?? []).map((t) => t.toLowerCase());
      return wanted.every((t) => own.includes(t));
    })
    .map((a) => a.account);
}

/** The ClipFilter of a state: every key present, null for no condition, `unwatched` never false. */
export function toClipFilter(s: TradeFilterState, aliases: readonly AccountAlias[]): ClipFilter {
  return {
    instrument: s.instrument,
    account: s.account,
    accounts: accountsForTags(s.accountTags, aliases),
    direction: s.direction,
    outcome: s.outcome,
    since_rfc3339: s.since,
    until_rfc3339: s.until,
    tag_id: s.tag_id,
    unwatched: s.unwatched ? true : null,
    min_pnl_points: s.minPoints,
    max_pnl_points: s.maxPoints,
    min_duration_secs: s.minDuration,
    max_duration_secs: s.maxDuration,
  };
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** The local calendar date of an instant as YYYY-MM-DD; "" for null or an unreadable instant. */
export function localDate(instant: string | null): string {
  if (instant === null) return "";
  const d = new Date(instant);
  if (Number.isNaN(d.getTime())) return "";
  return dayText(d);
}

/** The local date of a Date as YYYY-MM-DD. */
export function dayText(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Year, month (1-12) and day of a YYYY-MM-DD text, or null when a part is missing, not a number or zero. */
export function dayParts(day: string): [number, number, number] | null {
  const parts = day.split("-");
  if (parts.length < 3) return null;
  const nums = parts.slice(0, 3).map((p) => (p.trim() === "" ? NaN : Number(p)));
  if (nums.some((n) => !Number.isFinite(n) || n === 0)) return null;
  return nums as [number, number, number];
}

/**
 * The local instant that starts (00:00:00.000) or ends (23:59:59.999) a day, as RFC 3339 UTC
 * with milliseconds. Built from the day's parts: parsing "YYYY-MM-DD" would read it as UTC.
 */
export function localDayBound(day: string, edge: "start" | "end"): string | null {
  const parts = dayParts(day);
  if (!parts) return null;
  const [y, m, d] = parts;
  const at = edge === "start" ? new Date(y, m - 1, d, 0, 0, 0, 0) : new Date(y, m - 1, d, 23, 59, 59, 999);
  // Years below 100 would be read as 19xx by the constructor.
  if (y < 100) at.setFullYear(y);
  if (Number.isNaN(at.getTime())) return null;
  return at.toISOString();
}

/** A typed bound: null for empty, blank or not a finite number; durations cut toward zero. */
export function parseBound(text: string, whole: boolean): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return whole ? Math.trunc(n) + 0 : n;
}

/** The instrument root: the text before its first blank (the whole text without one). */
export function instrumentRoot(instrument: string): string {
  const blank = instrument.indexOf(" ");
  return blank < 0 ? instrument : instrument.slice(0, blank);
}

// ---- Page memory ------------------------------------------------------------------------

/** The remembered filter of the Library. */
export const tradeFilter = new PageMemory<TradeFilterState>({ ...DEFAULT_FILTER, accountTags: [] });

export function dispatchFilter(action: FilterAction): void {
  tradeFilter.set(reduceFilter(tradeFilter.get(), action));
}

export function useTradeFilter(): TradeFilterState {
  return usePageMemory(tradeFilter);
}
