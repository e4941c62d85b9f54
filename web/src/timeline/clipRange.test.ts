// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { FootageSource, SessionItem, SourceOrderItem } from "../bridge/types";
import {
  coverageOf,
  coverageText,
  footageExpiredAt,
  markerRange,
  orderRows,
  rangeDurationText,
  rowLabel,
  sessionDurationText,
  sourcesInRange,
} from "./clipRange";
import { DAY_MS, localDayStart } from "./timeAxis";

const at = (iso: string) => Date.parse(iso);
const span = (start: string, end: string) => ({
  session_id: "s1",
  start_ts: `2024-05-01T${start}Z`,
  end_ts: `2024-05-01T${end}Z`,
});
const source = (source_id: string, spans: ReturnType<typeof span>[], label: string | null = ""): FootageSource => ({
  source_id,
  spans,
  label,
});
const range = (s: string, e: string) => ({ start: at(`2024-05-01T${s}Z`), end: at(`2024-05-01T${e}Z`) });

// monitor-1 holds 13:00-14:00; monitor-2 13:00-13:30 and, after a gap, 13:40-14:00; audio none.
const SOURCES = [
  source("monitor-1", [span("13:00:00", "14:00:00")]),
  source("monitor-2", [span("13:00:00", "13:30:00"), span("13:40:00", "14:00:00")]),
  source("audio-mic", []),
];

describe("coverage", () => {
  it.each([
    ["end before start", range("13:20:00", "13:10:00"), ["monitor-1"], "invalid"],
    ["start equal to end", range("13:20:00", "13:20:00"), ["monitor-1"], "invalid"],
    ["one chosen source holds it all", range("13:25:00", "13:45:00"), ["monitor-1", "monitor-2", "audio-mic"], "covered"],
    ["a chosen source with a gap in it", range("13:25:00", "13:45:00"), ["monitor-2"], "partial"],
    ["the range starts in the gap", range("13:35:00", "13:45:00"), ["monitor-2"], "partial"],
    ["only inside the gap", range("13:31:00", "13:39:00"), ["monitor-2"], "empty"],
    ["footage only in unchosen sources", range("13:31:00", "13:39:00"), ["audio-mic"], "empty"],
    ["nothing chosen", range("13:10:00", "13:20:00"), [], "empty"],
    ["a span that only touches the range's end", range("12:00:00", "13:00:00"), ["monitor-1"], "empty"],
  ])("%s", (_, r, chosen, expected) => {
    expect(coverageOf(r, SOURCES, chosen)).toBe(expected);
  });

  it("lines: covered counts the chosen ids", () => {
    expect(coverageText("covered", 3)).toBe("✓ covered · 3 sources");
    expect(coverageText("covered", 1)).toBe("✓ covered · 1 source");
    expect(coverageText("partial", 2)).toBe("⚠ includes a gap — clip will skip it (partial)");
    expect(coverageText("empty", 2)).toBe("no footage for the selected sources in this range");
    expect(coverageText("invalid", 2)).toBe("end must be after start");
  });

  it("sources in range overlap it; half-open spans; the duration is whole seconds", () => {
    expect(sourcesInRange(range("13:31:00", "13:39:00"), SOURCES)).toEqual(["monitor-1"]);
    expect(sourcesInRange(range("13:30:00", "13:40:00"), SOURCES)).toEqual(["monitor-1"]);
    expect(sourcesInRange(range("13:29:59", "13:40:01"), SOURCES)).toEqual(["monitor-1", "monitor-2"]);
    expect(rangeDurationText(range("13:30:00", "13:35:00"))).toBe("5m 0s");
    expect(rangeDurationText({ start: 0, end: 61_600 })).toBe("1m 2s");
    expect(rangeDurationText(range("13:35:00", "13:30:00"))).toBe("0m 0s");
  });

  it("footage has expired at an instant no span holds", () => {
    expect(footageExpiredAt(at("2024-05-01T13:35:00Z"), SOURCES)).toBe(false);
    expect(footageExpiredAt(at("2024-05-01T14:00:00Z"), SOURCES)).toBe(true);
    expect(footageExpiredAt(at("2024-05-01T13:00:00Z"), SOURCES)).toBe(false);
    expect(footageExpiredAt(at("2024-05-01T13:00:00Z"), [])).toBe(true);
  });
});

describe("markerRange", () => {
  const day = localDayStart("2024-05-01");
  it.each([
    ["lead-in and lead-out around the marker", day + 3_600_000, 30, 15, day + 3_570_000, day + 3_615_000],
    ["a marker 10 s after midnight starts at midnight", day + 10_000, 30, 15, day, day + 25_000],
    ["leads of 0 give exactly 1 s", day + 5_000, 0, 0, day + 5_000, day + 6_000],
    ["at the day's very end it keeps 1 s inside", day + DAY_MS, 0, 0, day + DAY_MS - 1000, day + DAY_MS],
    ["the lead-out is cut at the day's end", day + DAY_MS - 5_000, 30, 15, day + DAY_MS - 35_000, day + DAY_MS],
  ])("%s", (_, ts, leadIn, leadOut, start, end) => {
    expect(markerRange(ts, leadIn, leadOut, day)).toEqual({ start, end });
  });

  // New York: clocks go back on 2024-11-03 (25 h) and forward on 2024-03-10 (23 h).
  const H = 3_600_000;
  it.each([
    ["a pin in the last hour of a 25 h day keeps its range", "2024-11-03", 25 * H - 5_000, 25 * H - 35_000, 25 * H],
    ["the lead-out of a 23 h day stops at its midnight", "2024-03-10", 23 * H - 5_000, 23 * H - 35_000, 23 * H],
  ])("%s", (_, text, offset, start, end) => {
    const dayStart = localDayStart(text);
    expect(markerRange(dayStart + offset, 30, 15, dayStart)).toEqual({ start: dayStart + start, end: dayStart + end });
  });
});

describe("rows", () => {
  const item = (fields: Partial<SourceOrderItem>): SourceOrderItem => ({
    position: 0,
    source_id: "",
    kind: "monitor",
    process_name: null,
    keyword: null,
    device_path: null,
    ...fields,
  });
  const rows = [
    source("audio-mic", [], "Microphone"),
    source("monitor-1", [], "DP-1"),
    source("monitor-2", [], ""),
    source("window-77", [], "Chart — MNQ 06-25"),
  ];

  it("follow the order: monitors by id, windows by a keyword in their label, the rest after in answer order", () => {
    const order = [
      item({ kind: "window", keyword: "chart", process_name: "sierra" }),
      item({ source_id: "monitor-2" }),
      item({ source_id: "" }),
      item({ source_id: "monitor-1" }),
    ];
    expect(orderRows(rows, order).map((r) => r.source_id)).toEqual(["window-77", "monitor-2", "monitor-1", "audio-mic"]);
    expect(orderRows(rows, []).map((r) => r.source_id)).toEqual(rows.map((r) => r.source_id));
  });

  it("a row without a label shows its id", () => {
    expect(rows.map(rowLabel)).toEqual(["Microphone", "DP-1", "monitor-2", "Chart — MNQ 06-25"]);
    // Footage without a source.json and without a nickname comes with a null label.
    expect(rowLabel(source("monitor-3", [], null))).toBe("monitor-3");
    expect(orderRows([source("monitor-3", [], null), ...rows], []).map(rowLabel)[0]).toBe("monitor-3");
  });

  it.each([
    ["audio-desktop", null, "Desktop audio"],
    ["audio-mic", "", "Microphone"],
    ["audio-mic", "Desk mic", "Desk mic"],
    ["audio-other", null, "audio-other"],
  ])("a sound track %s without a source.json (label %j) reads %s", (id, label, shown) => {
    expect(rowLabel(source(id, [], label))).toBe(shown);
  });
});

describe("sessionDurationText", () => {
  const session = (secs: number, source_count: number, size_bytes: number): SessionItem => ({
    session_id: "s",
    start_ts: "2024-05-01T13:00:00.000Z",
    end_ts: new Date(at("2024-05-01T13:00:00Z") + secs * 1000).toISOString(),
    source_count,
    size_bytes,
    blocked: null,
  });
  it.each([
    [20, 1, 524_288_000, "1m · 1 source · 500 MB"],
    [125 * 60, 2, 1_073_741_824, "2h 5m · 2 sources · 1.0 GB"],
    [45 * 60 + 29, 3, 1_288_490_189, "45m · 3 sources · 1.2 GB"],
    [60 * 60, 2, 0, "1h 0m · 2 sources · 0 MB"],
  ])("%d s", (secs, count, size, text) => {
    expect(sessionDurationText(session(secs, count, size))).toBe(text);
  });
});
