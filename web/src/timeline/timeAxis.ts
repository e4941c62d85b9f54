// A local day's footage on a fixed 24-hour axis: instants to track units and back, and the
// clock texts of the range fields. The axis always starts at local midnight and spans
// 86,400,000 ms, also on a clock-change day.

import type { DayText } from "../bridge/types";

export const DAY_MS = 86_400_000;
export const TRACK_UNITS = 1000;

/** The text End takes for the next local midnight. */
export const DAY_END_CLOCK = "24:00:00";

/** The hour marks under the rows: one per hour of the 24-hour axis, labelled every `every` hours. */
export function hourMarks(dayStart: number, every = 3): { percent: number; label: string | null }[] {
  const marks = [];
  for (let h = 0; h <= 24; h++) {
    const labelled = h % every === 0;
    const label = !labelled ? null : h === 24 ? DAY_END_CLOCK.slice(0, 5) : clockText(dayStart + h * 3_600_000).slice(0, 5);
    marks.push({ percent: (h / 24) * 100, label });
  }
  return marks;
}

function dayParts(day: DayText): [number, number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

/** Local midnight of a day text, built from its parts: a day text parsed as a date would be UTC. */
export function localDayStart(day: DayText): number {
  const parts = dayParts(day);
  if (!parts) return Number.NaN;
  const [y, mo, d] = parts;
  return new Date(y, mo - 1, d, 0, 0, 0, 0).getTime();
}

/** Local midnight after the day: 23 or 25 hours after its start on a clock-change day. */
export function nextLocalMidnight(day: DayText): number {
  const parts = dayParts(day);
  if (!parts) return Number.NaN;
  const [y, mo, d] = parts;
  return new Date(y, mo - 1, d + 1, 0, 0, 0, 0).getTime();
}

export function timeToTrack(t: number, dayStart: number): number {
  return ((t - dayStart) / DAY_MS) * TRACK_UNITS;
}

export function trackToTime(x: number, dayStart: number): number {
  return dayStart + (x / TRACK_UNITS) * DAY_MS;
}

/** Where an instant lands on screen, in percent of the track's width. */
export function trackPercent(t: number, dayStart: number): number {
  return (timeToTrack(t, dayStart) / TRACK_UNITS) * 100;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time of an instant as HH:MM:SS, hours 00 to 23. */
export function clockText(t: number): string {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The End field's text of an instant: the next local midnight and later read "24:00:00". */
export function endClockText(t: number, day: DayText): string {
  return t >= nextLocalMidnight(day) ? DAY_END_CLOCK : clockText(t);
}

/**
 * That local time on the day, or null when the text is malformed: one or two hour digits,
 * ":MM" and an optional ":SS". With `asEnd`, "24:00" and "24:00:00" name the next local midnight.
 */
export function parseClock(day: DayText, text: string, asEnd = false): number | null {
  const m = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  const parts = dayParts(day);
  if (!m || !parts) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  const s = m[3] === undefined ? 0 : Number(m[3]);
  if (asEnd && h === 24 && min === 0 && s === 0) return nextLocalMidnight(day);
  if (h > 23 || min > 59 || s > 59) return null;
  const [y, mo, d] = parts;
  return new Date(y, mo - 1, d, h, min, s, 0).getTime();
}
