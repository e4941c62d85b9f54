// The date-range picker's rules, in local calendar days compared as YYYY-MM-DD texts.

import { formatShortDate } from "../../shared/formats";
import { localDate, localDayBound } from "./filterState";

export type DateRange = [since: string | null, until: string | null];

/** The range after the user picks day D. */
export function chooseDay(since: string | null, until: string | null, day: string): DateRange {
  if (since === null || until !== null) return [localDayBound(day, "start"), null];
  const startDay = localDate(since);
  if (day >= startDay) return [since, localDayBound(day, "end")];
  // A day before the start: the former start day becomes the end.
  return [localDayBound(day, "start"), localDayBound(startDay, "end")];
}

/** The trigger's text: "{since} – {until}", "{since} →" or "Any dates". */
export function rangeLabel(since: string | null, until: string | null): string {
  if (since !== null && until !== null) return `${formatShortDate(since)} – ${formatShortDate(until)}`;
  if (since !== null) return `${formatShortDate(since)} →`;
  return "Any dates";
}

export interface MonthView {
  year: number;
  /** 0-11 */
  month: number;
}

/** The month shown first: that of `since`, else this month. */
export function initialMonth(since: string | null, now: Date = new Date()): MonthView {
  const at = since !== null ? new Date(since) : now;
  const d = Number.isNaN(at.getTime()) ? now : at;
  return { year: d.getFullYear(), month: d.getMonth() };
}

export function shiftMonth(view: MonthView, by: number): MonthView {
  const index = view.year * 12 + view.month + by;
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
}

/** Blanks before the 1st (its weekday, Sunday first) and the month's days as YYYY-MM-DD. */
export function monthGrid(view: MonthView): { blanks: number; days: string[] } {
  const first = new Date(view.year, view.month, 1);
  const count = new Date(view.year, view.month + 1, 0).getDate();
  const mm = String(view.month + 1).padStart(2, "0");
  const yyyy = String(view.year).padStart(4, "0");
  const days: string[] = [];
  for (let d = 1; d <= count; d++) days.push(`${yyyy}-${mm}-${String(d).padStart(2, "0")}`);
  return { blanks: first.getDay(), days };
}

export type DayMark = "sel" | "range" | null;

/** A day is selected when it is the start or end day; strictly between both it is in range. */
export function dayMark(day: string, since: string | null, until: string | null): DayMark {
  const a = localDate(since);
  const b = localDate(until);
  if (day === a || day === b) return "sel";
  if (since !== null && until !== null && day > a && day < b) return "range";
  return null;
}
