// The summary's figures, computed in the page from plain trade lists. Points of different
// instruments are never added together: every total is held per symbol (instrument root).
// Tagged moments (account "TAG") are not trades and are skipped everywhere.

import type { AccountAlias, ClipFilter, OpenPosition, TradeSummary } from "../../bridge/types";
import {
  type TradeFilterState,
  accountsForTags,
  dayParts,
  dayText,
  instrumentRoot,
  localDayBound,
} from "../filter/filterState";

export const TAGGED_MOMENT_ACCOUNT = "TAG";
export const MIN_SAMPLE = 10;

export const isTaggedMoment = (r: Pick<TradeSummary, "account">) => r.account === TAGGED_MOMENT_ACCOUNT;

/** A symbol is an instrument's root: "MNQ" for "MNQ 03-25". */
export const symbolRoot = instrumentRoot;

export interface SymbolNet {
  symbol: string;
  netPoints: number;
  trades: number;
  estimated: number;
  wins: number;
  losses: number;
}

export interface DayBucket {
  day: string;
  bySymbol: SymbolNet[];
  trades: number;
  wins: number;
  losses: number;
  estimatedCount: number;
}

export interface SessionWindow {
  id: string;
  label: string;
  sub: string;
  startMin: number;
  endMin: number;
}

export interface WindowBucket {
  window: SessionWindow;
  trades: number;
  wins: number;
  losses: number;
  winRate: number | null;
  bySymbol: SymbolNet[];
  estimatedCount: number;
  avgWinPoints: number | null;
  avgLossPoints: number | null;
  expectancyPoints: number | null;
}

export interface ScorecardRow {
  symbol: string;
  trades: number;
  winRate: number | null;
  avgWinPoints: number | null;
  avgLossPoints: number | null;
  expectancyPoints: number | null;
  avgHoldSecs: number | null;
  estimatedCount: number;
  excursionN: number;
  winnersWithExcursion: number;
  winnersTotal: number;
  captureRatio: number | null;
  avgMaeWinnersPoints: number | null;
  avgMaeLosersPoints: number | null;
  maeWinnersN: number;
  maeLosersN: number;
}

export type CalendarMode = "week" | "month";
export interface CalendarScope {
  mode: CalendarMode;
  anchor: string;
}
export type StatsPeriod = "30d" | "90d" | "month" | "all";

export const SESSION_ZONE = "America/New_York";

export const SESSION_WINDOWS: readonly SessionWindow[] = [
  { id: "premarket", label: "Pre-market", sub: "8:00 – 9:30 AM ET", startMin: 480, endMin: 570 },
  { id: "open", label: "Opening Auction", sub: "9:30 – 11:00 AM ET", startMin: 570, endMin: 660 },
  { id: "midday", label: "Midday", sub: "11:00 AM – 1:00 PM ET", startMin: 660, endMin: 780 },
  { id: "afternoon", label: "Afternoon", sub: "1:00 – 3:00 PM ET", startMin: 780, endMin: 900 },
  { id: "close", label: "Close", sub: "3:00 – 4:15 PM ET", startMin: 900, endMin: 975 },
  { id: "overnight", label: "Overnight (Globex)", sub: "4:15 PM – 8:00 AM ET", startMin: 975, endMin: 480 },
];

export const WEEKDAY_WINDOWS: readonly SessionWindow[] = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"].map(
  (label, n) => ({ id: `dow-${n}`, label, sub: "", startMin: 0, endMin: 0 }),
);

const MINUTE_MS = 60_000;
const QUARTER_MS = 900_000;
const DAY_MS = 86_400_000;

const isWin = (r: TradeSummary) => r.pnl_points > 0;
const isLoss = (r: TradeSummary) => r.pnl_points < 0;

/** Adds one trade to a per-symbol list (appending its symbol when new). */
export function addToSymbolNets(list: SymbolNet[], r: TradeSummary): void {
  const symbol = symbolRoot(r.instrument);
  let entry = list.find((e) => e.symbol === symbol);
  if (!entry) {
    entry = { symbol, netPoints: 0, trades: 0, estimated: 0, wins: 0, losses: 0 };
    list.push(entry);
  }
  entry.netPoints += r.pnl_points;
  entry.trades += 1;
  if (r.pnl_estimated) entry.estimated += 1;
  if (isWin(r)) entry.wins += 1;
  else if (isLoss(r)) entry.losses += 1;
}

/** Largest absolute net first; equal ones keep their first-appearance order (the sort is stable). */
export function orderSymbolNets(list: SymbolNet[]): SymbolNet[] {
  return list.sort((a, b) => Math.abs(b.netPoints) - Math.abs(a.netPoints));
}

/**
 * Local days of instants, counted from 1970-01-01, or null where that cannot be told from the
 * offset alone (an offset change inside the UTC day, an offset of odd seconds, an unreadable
 * instant). The local offset is looked up at both ends of each UTC day, as for the session
 * clock: a list of trades spans far fewer days than trades.
 */
function localDayNumbers(): (ms: number) => number | null {
  const offsets = new Map<number, number | null>();
  return (ms) => {
    const utcDay = Math.floor(ms / DAY_MS);
    let offset = offsets.get(utcDay);
    if (offset === undefined) {
      const a = new Date(utcDay * DAY_MS).getTimezoneOffset();
      const b = new Date((utcDay + 1) * DAY_MS - 1).getTimezoneOffset();
      offset = a === b && Number.isInteger(a) ? a : null;
      offsets.set(utcDay, offset);
    }
    return offset === null ? null : Math.floor((ms - offset * MINUTE_MS) / DAY_MS);
  };
}

/** Closed trades per local day of entry; days without trades have no bucket. */
export function bucketByDay(rows: readonly TradeSummary[]): Map<string, DayBucket> {
  const days = new Map<string, DayBucket>();
  const dayOf = localDayNumbers();
  // Each local day's text is written once.
  const texts = new Map<number, string>();
  for (const r of rows) {
    if (isTaggedMoment(r)) continue;
    const ms = entryMs(r);
    if (Number.isNaN(ms)) continue;
    const n = dayOf(ms);
    let day = n === null ? undefined : texts.get(n);
    if (day === undefined) {
      day = dayText(new Date(ms));
      if (n !== null) texts.set(n, day);
    }
    let b = days.get(day);
    if (!b) {
      b = { day, bySymbol: [], trades: 0, wins: 0, losses: 0, estimatedCount: 0 };
      days.set(day, b);
    }
    b.trades += 1;
    if (isWin(r)) b.wins += 1;
    else if (isLoss(r)) b.losses += 1;
    if (r.pnl_estimated) b.estimatedCount += 1;
    addToSymbolNets(b.bySymbol, r);
  }
  for (const b of days.values()) orderSymbolNets(b.bySymbol);
  return days;
}

// One formatter per zone, built once. The wall clock comes from formatToParts with a 24-hour
// cycle (an "hour12: false" formatter can answer "24" at midnight).
const zoneFormatters = new Map<string, Intl.DateTimeFormat>();

function zoneFormatter(zone: string): Intl.DateTimeFormat {
  let f = zoneFormatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      hourCycle: "h23",
    });
    zoneFormatters.set(zone, f);
  }
  return f;
}

/** The zone's offset from UTC in whole minutes at an instant. */
function zoneOffset(formatter: Intl.DateTimeFormat, ms: number): number {
  const p: Record<string, number> = {};
  for (const part of formatter.formatToParts(ms)) if (part.type !== "literal") p[part.type] = Number(part.value);
  const wall = Date.UTC(p.year as number, (p.month as number) - 1, p.day, (p.hour as number) % 24, p.minute);
  return Math.round((wall - (ms - (((ms % MINUTE_MS) + MINUTE_MS) % MINUTE_MS))) / MINUTE_MS);
}

// One reader per zone for the page's life: a named zone's offsets do not depend on the user's
// own zone, and each poll of the Summary reads the same days again.
const zoneReaders = new Map<string, (ms: number) => number>();

/**
 * Minutes after midnight of instants on the zone's wall clock. A zone's offset changes at most
 * once a day and on a quarter hour, so a day whose offset is the same at both ends is looked up
 * twice, and a day with a change once per quarter hour.
 */
function zoneMinuteReader(zone: string): (ms: number) => number {
  let reader = zoneReaders.get(zone);
  if (!reader) {
    reader = newZoneMinuteReader(zone);
    zoneReaders.set(zone, reader);
  }
  return reader;
}

function newZoneMinuteReader(zone: string): (ms: number) => number {
  const formatter = zoneFormatter(zone);
  const days = new Map<number, number | null>();
  const quarters = new Map<number, number>();
  const offsetAt = (ms: number) => {
    const day = Math.floor(ms / DAY_MS);
    let whole = days.get(day);
    if (whole === undefined) {
      const a = zoneOffset(formatter, day * DAY_MS);
      const b = zoneOffset(formatter, (day + 1) * DAY_MS - 1);
      whole = a === b ? a : null;
      days.set(day, whole);
    }
    if (whole !== null) return whole;
    const quarter = Math.floor(ms / QUARTER_MS);
    let offset = quarters.get(quarter);
    if (offset === undefined) {
      offset = zoneOffset(formatter, quarter * QUARTER_MS);
      quarters.set(quarter, offset);
    }
    return offset;
  };
  return (ms) => {
    const minute = Math.floor(ms / MINUTE_MS) + offsetAt(ms);
    return ((minute % 1440) + 1440) % 1440;
  };
}

// Entry instants parsed once per row: the day, session and weekday passes read the same rows.
const entryTimes = new WeakMap<TradeSummary, number>();

function entryMs(r: TradeSummary): number {
  let ms = entryTimes.get(r);
  if (ms === undefined) {
    ms = Date.parse(r.entry_ts);
    entryTimes.set(r, ms);
  }
  return ms;
}

function windowHolds(w: SessionWindow, minute: number): boolean {
  if (w.startMin < w.endMin) return minute >= w.startMin && minute < w.endMin;
  return minute >= w.startMin || minute < w.endMin;
}

function emptyWindowBucket(window: SessionWindow): WindowBucket {
  return {
    window,
    trades: 0,
    wins: 0,
    losses: 0,
    winRate: null,
    bySymbol: [],
    estimatedCount: 0,
    avgWinPoints: null,
    avgLossPoints: null,
    expectancyPoints: null,
  };
}

/** A window's point sums, added in row order as the means would add them. */
interface WindowSums {
  all: number;
  win: number;
  loss: number;
}

const emptySums = (): WindowSums => ({ all: 0, win: 0, loss: 0 });

function addToWindow(b: WindowBucket, sums: WindowSums, r: TradeSummary): void {
  b.trades += 1;
  sums.all += r.pnl_points;
  if (isWin(r)) {
    b.wins += 1;
    sums.win += r.pnl_points;
  } else if (isLoss(r)) {
    b.losses += 1;
    sums.loss += r.pnl_points;
  }
  if (r.pnl_estimated) b.estimatedCount += 1;
  addToSymbolNets(b.bySymbol, r);
}

/** Win rate, symbol order, and point averages only when the bucket holds one symbol. */
function finishWindowBucket(b: WindowBucket, sums: WindowSums): WindowBucket {
  const decided = b.wins + b.losses;
  b.winRate = decided === 0 ? null : b.wins / decided;
  orderSymbolNets(b.bySymbol);
  if (b.bySymbol.length === 1 && b.trades > 0) {
    b.avgWinPoints = b.wins === 0 ? null : sums.win / b.wins;
    b.avgLossPoints = b.losses === 0 ? null : sums.loss / b.losses;
    b.expectancyPoints = sums.all / b.trades;
  }
  return b;
}

/** Trades per time-of-day window on the zone's wall clock (New York by default), seconds ignored. */
export function bucketBySession(
  rows: readonly TradeSummary[],
  windows: readonly SessionWindow[] = SESSION_WINDOWS,
  zone: string = SESSION_ZONE,
): WindowBucket[] {
  const buckets = windows.map(emptyWindowBucket);
  const sums = windows.map(emptySums);
  const minuteOf = zoneMinuteReader(zone);
  // The window of each minute of the day, found once.
  const windowAt = new Map<number, number>();
  for (const r of rows) {
    if (isTaggedMoment(r)) continue;
    const ms = entryMs(r);
    if (Number.isNaN(ms)) continue;
    const minute = minuteOf(ms);
    let i = windowAt.get(minute);
    if (i === undefined) {
      i = windows.findIndex((w) => windowHolds(w, minute));
      windowAt.set(minute, i);
    }
    if (i < 0) continue;
    addToWindow(buckets[i] as WindowBucket, sums[i] as WindowSums, r);
  }
  return buckets.map((b, i) => finishWindowBucket(b, sums[i] as WindowSums));
}

/** Trades per local weekday of entry, Sunday first. */
export function bucketByWeekday(rows: readonly TradeSummary[]): WindowBucket[] {
  const buckets = WEEKDAY_WINDOWS.map(emptyWindowBucket);
  const sums = WEEKDAY_WINDOWS.map(emptySums);
  const dayOf = localDayNumbers();
  for (const r of rows) {
    if (isTaggedMoment(r)) continue;
    const ms = entryMs(r);
    if (Number.isNaN(ms)) continue;
    const n = dayOf(ms);
    // 1970-01-01 was a Thursday.
    const i = n === null ? new Date(ms).getDay() : (((n + 4) % 7) + 7) % 7;
    addToWindow(buckets[i] as WindowBucket, sums[i] as WindowSums, r);
  }
  return buckets.map((b, i) => finishWindowBucket(b, sums[i] as WindowSums));
}

const hasExcursion = (r: TradeSummary) => r.mfe_points !== null && r.mae_points !== null && !r.excursion_partial;

/** One symbol's running figures, each sum added in row order as the means would add them. */
interface SymbolTally {
  symbol: string;
  trades: number;
  pnl: number;
  holdSecs: number;
  estimated: number;
  wins: number;
  winPnl: number;
  losses: number;
  lossPnl: number;
  excursions: number;
  xWins: number;
  xWinPnl: number;
  xWinMfe: number;
  xWinMae: number;
  xLosses: number;
  xLossMae: number;
}

/** One row per symbol of the period, most trades first (ties in first-appearance order). */
export function scorecardBySymbol(rows: readonly TradeSummary[]): ScorecardRow[] {
  const tallies = new Map<string, SymbolTally>();
  for (const r of rows) {
    if (isTaggedMoment(r)) continue;
    const symbol = symbolRoot(r.instrument);
    let t = tallies.get(symbol);
    if (!t) {
      t = {
        symbol,
        trades: 0,
        pnl: 0,
        holdSecs: 0,
        estimated: 0,
        wins: 0,
        winPnl: 0,
        losses: 0,
        lossPnl: 0,
        excursions: 0,
        xWins: 0,
        xWinPnl: 0,
        xWinMfe: 0,
        xWinMae: 0,
        xLosses: 0,
        xLossMae: 0,
      };
      tallies.set(symbol, t);
    }
    t.trades += 1;
    t.pnl += r.pnl_points;
    t.holdSecs += r.duration_secs;
    if (r.pnl_estimated) t.estimated += 1;
    const win = isWin(r);
    const loss = isLoss(r);
    if (win) {
      t.wins += 1;
      t.winPnl += r.pnl_points;
    } else if (loss) {
      t.losses += 1;
      t.lossPnl += r.pnl_points;
    }
    if (hasExcursion(r)) {
      t.excursions += 1;
      if (win) {
        t.xWins += 1;
        t.xWinPnl += r.pnl_points;
        t.xWinMfe += r.mfe_points as number;
        t.xWinMae += r.mae_points as number;
      } else if (loss) {
        t.xLosses += 1;
        t.xLossMae += r.mae_points as number;
      }
    }
  }
  const out: ScorecardRow[] = [];
  for (const t of tallies.values()) {
    const decided = t.wins + t.losses;
    out.push({
      symbol: t.symbol,
      trades: t.trades,
      winRate: decided === 0 ? null : t.wins / decided,
      avgWinPoints: t.wins === 0 ? null : t.winPnl / t.wins,
      avgLossPoints: t.losses === 0 ? null : t.lossPnl / t.losses,
      expectancyPoints: t.pnl / t.trades,
      avgHoldSecs: t.holdSecs / t.trades,
      estimatedCount: t.estimated,
      excursionN: t.excursions,
      winnersWithExcursion: t.xWins,
      winnersTotal: t.wins,
      captureRatio: t.xWins === 0 || !(t.xWinMfe > 0) ? null : t.xWinPnl / t.xWinMfe,
      avgMaeWinnersPoints: t.xWins === 0 ? null : t.xWinMae / t.xWins,
      avgMaeLosersPoints: t.xLosses === 0 ? null : t.xLossMae / t.xLosses,
      maeWinnersN: t.xWins,
      maeLosersN: t.xLosses,
    });
  }
  return out.sort((a, b) => b.trades - a.trades);
}

/** Totals over several days (days without a bucket skipped), symbols merged. */
export function mergeSymbolNets(buckets: readonly (DayBucket | undefined)[]): { trades: number; bySymbol: SymbolNet[] } {
  let trades = 0;
  const merged: SymbolNet[] = [];
  for (const b of buckets) {
    if (!b) continue;
    trades += b.trades;
    for (const s of b.bySymbol) {
      let e = merged.find((m) => m.symbol === s.symbol);
      if (!e) {
        e = { symbol: s.symbol, netPoints: 0, trades: 0, estimated: 0, wins: 0, losses: 0 };
        merged.push(e);
      }
      e.netPoints += s.netPoints;
      e.trades += s.trades;
      e.estimated += s.estimated;
      e.wins += s.wins;
      e.losses += s.losses;
    }
  }
  return { trades, bySymbol: orderSymbolNets(merged) };
}

export type DayTone = "sum-day--pos" | "sum-day--neg" | "sum-day--mixed" | null;

export function dayTone(b: DayBucket | undefined): DayTone {
  if (!b || b.bySymbol.length === 0) return null;
  const up = b.bySymbol.some((s) => s.netPoints > 0);
  const down = b.bySymbol.some((s) => s.netPoints < 0);
  if (up && down) return "sum-day--mixed";
  if (up) return "sum-day--pos";
  if (down) return "sum-day--neg";
  return null;
}

// ---- Local days --------------------------------------------------------------------------

function dateOf(day: string): Date {
  const parts = dayParts(day);
  if (!parts) return new Date(NaN);
  const [y, m, d] = parts;
  const at = new Date(y, m - 1, d);
  if (y < 100) at.setFullYear(y);
  return at;
}

/** The day `n` days after `day` (before, for negative n). */
export function addDays(day: string, n: number): string {
  const at = dateOf(day);
  at.setDate(at.getDate() + n);
  return dayText(at);
}

export const todayText = (now: Date = new Date()) => dayText(now);

/** The days a scope shows: the anchor's month, or Sunday to Saturday around the anchor. */
export function scopeDays(scope: CalendarScope): string[] {
  const at = dateOf(scope.anchor);
  const days: string[] = [];
  if (scope.mode === "month") {
    const count = new Date(at.getFullYear(), at.getMonth() + 1, 0).getDate();
    for (let d = 1; d <= count; d++) days.push(dayText(new Date(at.getFullYear(), at.getMonth(), d)));
    return days;
  }
  const sunday = addDays(scope.anchor, -at.getDay());
  for (let i = 0; i < 7; i++) days.push(addDays(sunday, i));
  return days;
}

/** A month scope moves to the 1st of the month n away, a week scope by 7n days. */
export function moveScope(scope: CalendarScope, n: number): CalendarScope {
  if (scope.mode === "week") return { mode: "week", anchor: addDays(scope.anchor, 7 * n) };
  const at = dateOf(scope.anchor);
  return { mode: "month", anchor: dayText(new Date(at.getFullYear(), at.getMonth() + n, 1)) };
}

/** The stats period's first local day, or null for "all"; there is no upper bound. */
export function periodFirstDay(period: StatsPeriod, today: string): string | null {
  switch (period) {
    case "all":
      return null;
    case "month":
      return `${today.slice(0, 8)}01`;
    case "30d":
      return addDays(today, -29);
    case "90d":
      return addDays(today, -89);
  }
}

/** The ClipFilter of a summary query: the list's account, tag, instrument and direction filters only. */
export function summaryClipFilter(
  state: TradeFilterState,
  aliases: readonly AccountAlias[],
  firstDay: string | null,
  lastDay: string | null,
  symbolScope: string | null,
): ClipFilter {
  return {
    instrument: symbolScope ?? state.instrument,
    account: state.account,
    accounts: accountsForTags(state.accountTags, aliases),
    direction: state.direction,
    outcome: null,
    since_rfc3339: firstDay === null ? null : localDayBound(firstDay, "start"),
    until_rfc3339: lastDay === null ? null : localDayBound(lastDay, "end"),
    tag_id: state.tag_id,
    unwatched: null,
    min_pnl_points: null,
    max_pnl_points: null,
    min_duration_secs: null,
    max_duration_secs: null,
  };
}

/** Open positions that pass the summary's account, account-tag and symbol-scope rule. */
export function countOpenPositions(
  positions: readonly OpenPosition[],
  state: TradeFilterState,
  aliases: readonly AccountAlias[],
  symbolScope: string | null,
): number {
  const allowed = accountsForTags(state.accountTags, aliases);
  return positions.filter(
    (p) =>
      (state.account === null || p.account === state.account) &&
      (allowed === null || allowed.includes(p.account)) &&
      (symbolScope === null || symbolRoot(p.instrument) === symbolScope),
  ).length;
}

// ---- Texts ------------------------------------------------------------------------------

/** "{n} {word}", with "s" unless n is exactly 1. */
export const countText = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** "{r}%" rounded halves up, or "—" without decided trades. */
export function winRateText(wins: number, decided: number): string {
  if (decided === 0) return "—";
  return `${Math.floor((wins / decided) * 100 + 0.5)}%`;
}

export function estimatedNote(n: number): string | undefined {
  return n > 0 ? `Includes ${countText(n, "trade")} with estimated P&L` : undefined;
}

export function anecdoteNote(n: number, min: number = MIN_SAMPLE): string {
  return `Only ${n} decided trades — treat as an anecdote, not an edge. Stats firm up around ${min}.`;
}

/** The Summary's period rows that are trades, not tagged moments. */
export function recordedCount(rows: readonly TradeSummary[]): number {
  let n = 0;
  for (const r of rows) if (!isTaggedMoment(r)) n++;
  return n;
}
