// Small pieces the summary's calendar and panels share: symbol chips and the date texts.

import { PointsValue } from "../../shared/PointsValue";
import { type SymbolNet, estimatedNote } from "./summaryCompute";

let monthTitleFormat: Intl.DateTimeFormat | null = null;
let shortDayFormat: Intl.DateTimeFormat | null = null;
let shortDayYearFormat: Intl.DateTimeFormat | null = null;
let tooltipDayFormat: Intl.DateTimeFormat | null = null;
let weekdayFormat: Intl.DateTimeFormat | null = null;

/** A local day text as a Date at its local noon (safe from clock changes). */
export function noonOf(day: string): Date {
  const [y, m, d] = day.split("-").map(Number) as [number, number, number];
  const at = new Date(y, m - 1, d, 12);
  if (y < 100) at.setFullYear(y);
  return at;
}

export function monthTitle(day: string): string {
  monthTitleFormat ??= new Intl.DateTimeFormat(undefined, { month: "long", year: "numeric" });
  return monthTitleFormat.format(noonOf(day));
}

export function weekTitle(first: string, last: string): string {
  shortDayFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  shortDayYearFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });
  return `${shortDayFormat.format(noonOf(first))} – ${shortDayYearFormat.format(noonOf(last))}`;
}

/** Short weekday, short month and day number: "Wed, Mar 5". */
export function tooltipDate(day: string): string {
  tooltipDayFormat ??= new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });
  return tooltipDayFormat.format(noonOf(day));
}

export function shortWeekday(day: string): string {
  weekdayFormat ??= new Intl.DateTimeFormat(undefined, { weekday: "short" });
  return weekdayFormat.format(noonOf(day));
}

export function SymbolChip({ net }: { net: SymbolNet }) {
  const note = estimatedNote(net.estimated);
  return (
    <span className="sum-chip">
      <span className="sum-chip-sym">{net.symbol}</span>
      <PointsValue points={net.netPoints} title={note} />
      {net.estimated > 0 && (
        <span className="sum-est" title={note}>
          ≈
        </span>
      )}
    </span>
  );
}

/** The first `shown` chips, then "+{k} more". */
export function ChipList({ nets, shown = 2 }: { nets: readonly SymbolNet[]; shown?: number }) {
  const rest = nets.length - shown;
  return (
    <span className="sum-chips">
      {nets.slice(0, shown).map((n) => (
        <SymbolChip key={n.symbol} net={n} />
      ))}
      {rest > 0 && <span className="sum-more">+{rest} more</span>}
    </span>
  );
}
