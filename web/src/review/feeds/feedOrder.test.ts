import { describe, expect, it } from "vitest";
import type { SourceAlias, SourceOrderEntry, SourceOrderItem } from "../../bridge/types";
import {
  blockedText,
  dropTile,
  effectiveOrder,
  fallbackFeedLabel,
  feedIdentity,
  matchesOrderItem,
  mergeSavedOrder,
  moveChip,
  orderClips,
  sameOrderEntry,
} from "./feedOrder";
import { DEFAULT_ZOOM, loadVolume, loadZoom, normalizeZoom, panBy, saveVolume, saveZoom, zoomAt } from "./zoom";

const monitorItem = (source_id: string, device_path: string | null, position = 0): SourceOrderItem => ({
  position,
  source_id,
  kind: "monitor",
  process_name: null,
  keyword: null,
  device_path,
});
const windowItem = (source_id: string, process_name: string | null, keyword: string | null): SourceOrderItem => ({
  position: 0,
  source_id,
  kind: "window",
  process_name,
  keyword,
  device_path: null,
});
const mon = (device_path: string): SourceOrderEntry => ({ kind: "monitor", device_path });
const win = (process_name: string, keyword: string): SourceOrderEntry => ({ kind: "window", process_name, keyword });

describe("matching clips to items", () => {
  it.each([
    [{ source_id: "monitor-1" }, monitorItem("monitor-1", "/dev/a"), true],
    [{ source_id: "monitor-2" }, monitorItem("monitor-1", "/dev/a"), false],
    [{ source_id: "window:5", source_label: "Chart — ES 03-26", process_name: "sierra" }, windowItem("", "sierra", "chart"), true],
    [{ source_id: "window:5", source_label: "Chart — ES 03-26", process_name: "ninja" }, windowItem("", "sierra", "chart"), false],
    [{ source_id: "window:5", source_label: "Chart — ES 03-26", process_name: null }, windowItem("", "sierra", "CHART"), true],
    [{ source_id: "window:5", source_label: "Chart — ES 03-26" }, windowItem("", "sierra", null), false],
    [{ source_id: "window:5", source_label: null }, windowItem("", null, "chart"), false],
  ])("%j against %j: %s", (clip, item, match) => {
    expect(matchesOrderItem(clip, item)).toBe(match);
  });
});

describe("ordering", () => {
  const clips = [
    { source_id: "monitor-1" },
    { source_id: "monitor-2" },
    { source_id: "window:9", source_label: "DOM ladder", process_name: "sierra" },
    { source_id: "window:7", source_label: "Chart ES", process_name: "sierra" },
  ];

  it("keeps the given order with no items, and puts unmatched clips last in their order", () => {
    expect(orderClips(clips, [])).toEqual(clips);
    const items = [windowItem("", "sierra", "chart"), monitorItem("monitor-2", "/dev/b")];
    expect(orderClips(clips, items).map((c) => c.source_id)).toEqual(["window:7", "monitor-2", "monitor-1", "window:9"]);
  });

  it("effective order: saved entries first, then uncovered live sources, numbered from 1", () => {
    const live = [
      monitorItem("monitor-1", "/dev/a"),
      monitorItem("monitor-2", "/dev/b"),
      windowItem("window:7", "sierra", "Chart ES 03-26"),
      windowItem("window:8", "sierra", "DOM"),
    ];
    const order = effectiveOrder([mon("/dev/b"), win("sierra", "chart"), mon("/dev/gone")], live);
    expect(order.map((i) => [i.position, i.kind, i.source_id, i.keyword])).toEqual([
      [1, "monitor", "monitor-2", null],
      [2, "window", "", "chart"],
      [3, "monitor", "", null],
      [4, "monitor", "monitor-1", null],
      [5, "window", "window:8", "DOM"],
    ]);
    // A saved monitor that isn't connected matches no feed: its feeds fall to the end.
    const ordered = orderClips([{ source_id: "monitor-3" }, ...clips], order).map((c) => c.source_id);
    expect(ordered).toEqual(["monitor-2", "window:7", "monitor-1", "window:9", "monitor-3"]);
  });
});

describe("feed identity", () => {
  const live = [monitorItem("monitor-1", "/dev/a"), monitorItem("monitor-4", null), windowItem("window:7", "sierra", "Chart ES")];
  const aliases = [
    { id: "x", kind: "window", process_name: "ninja", keyword: null, monitor_index: null, monitor_path: null, nickname: "Main chart" },
  ] as SourceAlias[];

  it.each([
    [{ source_id: "monitor-1" }, mon("/dev/a")],
    [{ source_id: "monitor-4" }, null],
    [{ source_id: "monitor-2" }, null],
    [{ source_id: "window:3", source_label: "Chart ES 03-26", process_name: "sierra" }, win("sierra", "Chart ES")],
    [{ source_id: "window:3", source_label: "Old chart", process_name: "sierra" }, win("sierra", "Old chart")],
    [{ source_id: "window:3", source_label: "Main chart", process_name: null }, win("ninja", "Main chart")],
    [{ source_id: "window:3", source_label: "Unknown", process_name: null }, null],
    [{ source_id: "window:3", source_label: null, process_name: "sierra" }, null],
  ])("%j -> %j", (clip, identity) => {
    expect(feedIdentity(clip, live, aliases)).toEqual(identity);
  });

  it("blocked texts and fallback labels", () => {
    expect(blockedText("monitor-2")).toBe("This screen is not connected right now, so its position can't be saved");
    expect(blockedText("window:3")).toBe(
      "This feed was recorded before Velto could identify windows, so its position can't be saved",
    );
    expect(["monitor-2", "MONITOR-12", "window:-5", "Window-6", "audio-desktop", "monitor-x"].map(fallbackFeedLabel)).toEqual([
      "Monitor 2",
      "Monitor 12",
      "Window",
      "Window",
      "audio-desktop",
      "monitor-x",
    ]);
  });

  it("same entries name one source", () => {
    expect(sameOrderEntry(mon("/a"), mon("/a"))).toBe(true);
    expect(sameOrderEntry(win("s", "k"), win("s", "k"))).toBe(true);
    expect(sameOrderEntry(win("s", "k"), win("s", "K"))).toBe(false);
    expect(sameOrderEntry(mon("/a"), win("/a", ""))).toBe(false);
  });
});

describe("merging a new order", () => {
  const A = mon("/a");
  const B = mon("/b");
  const W = win("sierra", "chart");
  const X = win("ninja", "dom");

  it.each([
    [[A, W, B], [W, A, X], [W, A, X, B]],
    [[], [W, A], [W, A]],
    [[B], [W, A], [W, A, B]],
    [[A, B, W], [X, W, A], [X, W, B, A]],
    [[A, B], [B, A], [B, A]],
    [[B, A, W], [A, X], [B, A, X, W]],
  ] as SourceOrderEntry[][][])("%j with %j -> %j", (saved, next, want) => {
    expect(mergeSavedOrder(saved as SourceOrderEntry[], next as SourceOrderEntry[])).toEqual(want);
  });
});

describe("dragging", () => {
  it("a chip dropped to the right lands after its target, to the left before it", () => {
    expect(moveChip(["A", "B", "C"], 0, 2)).toEqual(["B", "C", "A"]);
    expect(moveChip(["A", "B", "C"], 2, 0)).toEqual(["C", "A", "B"]);
    expect(moveChip(["A", "B", "C"], 1, 2)).toEqual(["A", "C", "B"]);
  });

  it("a tile dropped on another goes in front of it", () => {
    expect(dropTile(["A", "B", "C"], "A", "C")).toEqual(["B", "A", "C"]);
    expect(dropTile(["A", "B", "C"], "C", "A")).toEqual(["C", "A", "B"]);
    expect(dropTile(["A", "B", "C"], "B", "B")).toEqual(["A", "B", "C"]);
  });
});

describe("zoom", () => {
  it("wheel up at the centre zooms 1.25× with no shift; down at 1 stays; the cap is 8", () => {
    expect(zoomAt(DEFAULT_ZOOM, 1.25, 0.5, 0.5)).toEqual({ scale: 1.25, fx: 0, fy: 0 });
    expect(zoomAt(DEFAULT_ZOOM, 0.8, 0.2, 0.9)).toEqual({ scale: 1, fx: 0, fy: 0 });
    let z = { ...DEFAULT_ZOOM };
    for (let i = 0; i < 20; i++) z = zoomAt(z, 1.25, 0.5, 0.5);
    expect(z.scale).toBe(8);
    expect(zoomAt(z, NaN, 0.5, 0.5)).toBe(z);
  });

  it("keeps the picture point under the pointer where it is, within the limits", () => {
    // At scale 2 with no shift, the tile point x = 0.75 shows picture point 0.625 (from the centre: 0.125).
    const z = zoomAt({ scale: 2, fx: 0, fy: 0 }, 1.25, 0.75, 0.5);
    const pictureX = (0.75 - 0.5 - z.fx) / z.scale;
    expect(pictureX).toBeCloseTo(0.125);
    expect(z.fy).toBe(0);
    // Zooming at the corner keeps the corner in place: the shift reaches its limit exactly.
    expect(zoomAt(DEFAULT_ZOOM, 1.25, 0, 0)).toEqual({ scale: 1.25, fx: 0.125, fy: 0.125 });
  });

  it("pans within ±(scale − 1) / 2 and ignores non-finite moves", () => {
    const z = { scale: 3, fx: 0, fy: 0 };
    expect(panBy(z, 5, -5)).toEqual({ scale: 3, fx: 1, fy: -1 });
    expect(panBy(z, 0.25, NaN)).toBe(z);
    expect(normalizeZoom(1, -0.5, 0.5)).toEqual({ scale: 1, fx: 0, fy: 0 });
    expect(Object.is(normalizeZoom(2, -0, 0).fx, 0)).toBe(true);
  });

  it("is stored per source id, removed at the default, and read back normalised", () => {
    saveZoom("monitor-1", { scale: 1.25, fx: 0, fy: 0 });
    expect(localStorage.getItem("vx.review.zoom.monitor-1")).toBe('{"scale":1.25,"fx":0,"fy":0}');
    expect(loadZoom("monitor-1")).toEqual({ scale: 1.25, fx: 0, fy: 0 });
    saveZoom("monitor-1", { ...DEFAULT_ZOOM });
    expect(localStorage.getItem("vx.review.zoom.monitor-1")).toBeNull();
    localStorage.setItem("vx.review.zoom.a", '{"scale":12,"fx":0,"fy":9}');
    expect(loadZoom("a")).toEqual({ scale: 8, fx: 0, fy: 3.5 });
    for (const text of ['{"scale":2,"fx":"x","fy":0}', "{", "null", "[]", ""]) {
      localStorage.setItem("vx.review.zoom.b", text);
      expect(loadZoom("b")).toEqual(DEFAULT_ZOOM);
    }
  });

  it("volumes read 1 when missing or unreadable and are limited to [0, 1]", () => {
    expect(loadVolume("audio-mic")).toBe(1);
    localStorage.setItem("velto.audio.volume.audio-mic", "1.7");
    expect(loadVolume("audio-mic")).toBe(1);
    localStorage.setItem("velto.audio.volume.audio-mic", "loud");
    expect(loadVolume("audio-mic")).toBe(1);
    saveVolume("audio-mic", 0.35);
    expect(loadVolume("audio-mic")).toBe(0.35);
    saveVolume("audio-mic", -2);
    expect(localStorage.getItem("velto.audio.volume.audio-mic")).toBe("0");
  });
});
