// The range a retroactive clip is cut from: which sources it touches, whether the chosen ones
// cover it, the range around a marker, and the texts the controls show.

import type { FootageSource, SessionItem, SourceOrderItem } from "../bridge/types";
import { orderClips } from "../review/feeds/feedOrder";
import { formatSize } from "../shared/formats";

export interface Range {
  start: number;
  end: number;
}

export type RangeCoverage = "covered" | "partial" | "empty" | "invalid";

export const DEFAULT_LEAD_IN_SECS = 30;
export const DEFAULT_LEAD_OUT_SECS = 15;

const spanRange = (span: { start_ts: string; end_ts: string }): Range => ({
  start: Date.parse(span.start_ts),
  end: Date.parse(span.end_ts),
});

/** A span [a, b) overlaps a range [s, e). */
const overlaps = (span: Range, range: Range) => span.start < range.end && span.end > range.start;

export function sourcesInRange(range: Range, sources: readonly FootageSource[]): string[] {
  return sources.filter((s) => s.spans.some((span) => overlaps(spanRange(span), range))).map((s) => s.source_id);
}

export function coverageOf(range: Range, sources: readonly FootageSource[], chosen: readonly string[]): RangeCoverage {
  if (range.end <= range.start) return "invalid";
  const spans = sources.filter((s) => chosen.includes(s.source_id)).flatMap((s) => s.spans.map(spanRange));
  if (!spans.some((span) => overlaps(span, range))) return "empty";
  if (spans.some((span) => span.start <= range.start && span.end >= range.end)) return "covered";
  return "partial";
}

export function coverageText(coverage: RangeCoverage, chosenCount: number): string {
  switch (coverage) {
    case "covered":
      return `✓ covered · ${chosenCount} source${chosenCount === 1 ? "" : "s"}`;
    case "partial":
      return "⚠ includes a gap — clip will skip it (partial)";
    case "empty":
      return "no footage for the selected sources in this range";
    case "invalid":
      return "end must be after start";
  }
}

/** The range shown as "5m 0s", whole seconds. */
export function rangeDurationText(range: Range): string {
  const d = Math.max(0, Math.round((range.end - range.start) / 1000));
  return `${Math.floor(d / 60)}m ${d % 60}s`;
}

/** The lead-in before and lead-out after a marker, kept within the day and at least 1 s long. */
export function markerRange(ts: number, leadInSecs: number, leadOutSecs: number, dayStart: number): Range {
  // The day ends at the next local midnight: a 25 h day's last hour lies past 24 h from its start.
  const d = new Date(dayStart);
  const dayEnd = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  const clamp = (t: number) => Math.min(Math.max(t, dayStart), dayEnd);
  let start = clamp(ts - leadInSecs * 1000);
  let end = clamp(ts + leadOutSecs * 1000);
  if (end - start < 1000) end = Math.min(start + 1000, dayEnd);
  if (end - start < 1000) start = Math.max(end - 1000, dayStart);
  return { start, end };
}

/** No span of any source of the day holds the instant: its footage is gone. */
export function footageExpiredAt(t: number, sources: readonly FootageSource[]): boolean {
  return !sources.some((s) =>
    s.spans.some((span) => {
      const r = spanRange(span);
      return r.start <= t && t < r.end;
    }),
  );
}

// The sound tracks have no source.json to name them; their names are the recorder's own.
const SOUND_TRACK_LABELS: Readonly<Record<string, string>> = {
  "audio-desktop": "Desktop audio",
  "audio-mic": "Microphone",
};

export function rowLabel(source: FootageSource): string {
  if (source.label !== null && source.label !== "") return source.label;
  return SOUND_TRACK_LABELS[source.source_id] ?? source.source_id;
}

/**
 * Rows in feed order: a monitor item names the row of its id, a window item the rows whose
 * label holds its keyword; rows no item names follow in the answer's order.
 */
export function orderRows(sources: readonly FootageSource[], order: readonly SourceOrderItem[]): FootageSource[] {
  const clips = sources.map((source) => ({ source_id: source.source_id, source_label: source.label, source }));
  return orderClips(clips, order).map((c) => c.source);
}

/** "2h 5m · 2 sources · 1.2 GB": whole minutes, at least one. */
export function sessionDurationText(session: SessionItem): string {
  const m = Math.max(1, Math.round((Date.parse(session.end_ts) - Date.parse(session.start_ts)) / 60_000));
  const h = Math.floor(m / 60);
  const length = h > 0 ? `${h}h ${m % 60}m` : `${m}m`;
  const n = session.source_count;
  return `${length} · ${n} ${n === 1 ? "source" : "sources"} · ${formatSize(session.size_bytes)}`;
}
