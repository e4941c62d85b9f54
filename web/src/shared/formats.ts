// The page's one way to write times, dates, durations and sizes. Formatters are built once;
// the locale is the user's.

const GIB = 2 ** 30;
const MIB = 2 ** 20;

let timeOfDay: Intl.DateTimeFormat | null = null;
let shortDate: Intl.DateTimeFormat | null = null;

/** Local time of day with two-digit hour, minute and second, in the locale's format. */
export function formatTimeOfDay(instant: string): string {
  timeOfDay ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return timeOfDay.format(new Date(instant));
}

/** Local date as abbreviated month name and day number, in the locale's order. */
export function formatShortDate(instant: string): string {
  shortDate ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  return shortDate.format(new Date(instant));
}

const two = (n: number) => String(n).padStart(2, "0");

function parts(totalSecs: number): [number, number, number] {
  const s = Number.isFinite(totalSecs) ? Math.max(0, Math.floor(totalSecs)) : 0;
  return [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60];
}

/** Trade and clip lengths: 1:05:09 from an hour on, else 5:09 and 0:42. */
export function formatDuration(secs: number): string {
  const [h, m, s] = parts(secs);
  if (h > 0) return `${h}:${two(m)}:${two(s)}`;
  return `${m}:${two(s)}`;
}

/** The running recording timer: 1:05:09 from an hour on, else 05:09 and 00:42. */
export function formatElapsed(secs: number): string {
  const [h, m, s] = parts(secs);
  if (h > 0) return `${h}:${two(m)}:${two(s)}`;
  return `${two(m)}:${two(s)}`;
}

/** 1.5 GB from 2^30 bytes on, else whole MB (0 MB, 512 MB). */
export function formatSize(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  return `${Math.round(bytes / MIB)} MB`;
}
