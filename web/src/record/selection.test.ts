// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SourceOrderItem } from "../bridge/types";
import type { SelectedSource } from "../recording/recordingState";
import { makeMonitor, makeWindow } from "../test/coreRecords";
import { orderEntryOf, orderSelection, reconcileSelection, toggleSource, windowSourceId } from "./selection";

const m1: SelectedSource = { id: "monitor-1", label: "DP-1", kind: "monitor" };
const m2: SelectedSource = { id: "monitor-2", label: "HDMI-1", kind: "monitor" };
const w5: SelectedSource = { id: "window:-5", label: "Chart — MNQ 03-25", kind: "window" };
const MONITORS = [makeMonitor({ index: 1, name: "DP-1" }), makeMonitor({ index: 2, name: "HDMI-1" })];
const WINDOWS = [makeWindow({ hwnd: -5, title: "Chart — MNQ 03-25", process_name: "sierra" })];

describe("reconcileSelection", () => {
  it("keeps the very same selection when nothing changed", () => {
    const sel = [m1, w5, m2];
    expect(reconcileSelection(sel, { monitors: MONITORS, windows: WINDOWS })).toBe(sel);
    expect(reconcileSelection(sel, { monitors: MONITORS })).toBe(sel);
    expect(reconcileSelection([], { monitors: [], windows: [] })).toEqual([]);
  });

  it("drops a vanished window at once, keeps a missing monitor once and drops it the second time", () => {
    const sel = [m1, w5, m2];
    const first = reconcileSelection(sel, { monitors: [MONITORS[0]!], windows: [] });
    expect(first).toEqual([m1, { ...m2, missCount: 1 }]);
    expect(reconcileSelection(first, { monitors: [MONITORS[0]!] })).toEqual([m1]);
  });

  it("a monitor back before its second miss keeps its place and loses its count", () => {
    const missing = [{ ...m2, missCount: 1 as const }, m1];
    expect(reconcileSelection(missing, { monitors: MONITORS })).toEqual([m2, m1]);
  });

  it("a window answer neither counts monitors missing nor touches them; a monitor answer leaves windows", () => {
    const sel = [{ ...m2, missCount: 1 as const }, w5];
    expect(reconcileSelection(sel, { windows: WINDOWS })).toBe(sel);
    expect(reconcileSelection(sel, { monitors: [] })).toEqual([w5]);
  });

  it("labels follow the live names: a retitled window keeps its tick", () => {
    const retitled = [makeWindow({ hwnd: -5, title: "Chart — MNQ 06-25", process_name: "sierra" })];
    expect(reconcileSelection([w5, m1], { windows: retitled, monitors: [makeMonitor({ index: 1, name: "eDP-1" })] })).toEqual([
      { ...w5, label: "Chart — MNQ 06-25" },
      { ...m1, label: "eDP-1" },
    ]);
  });
});

describe("selection helpers", () => {
  it("a tick appends or removes one source", () => {
    expect(toggleSource([m1], w5)).toEqual([m1, w5]);
    expect(toggleSource([m1, w5], m1)).toEqual([w5]);
  });

  it("chips follow the order answer; ids it does not name follow stably in selection order", () => {
    const item = (source_id: string) => ({ source_id }) as SourceOrderItem;
    const order = [item("monitor-2"), item("window:-5"), item("monitor-1")];
    expect(orderSelection([m1, w5, m2], order)).toEqual([m2, w5, m1]);
    const extra: SelectedSource = { id: "window:9", label: "DOM", kind: "window" };
    expect(orderSelection([extra, m1, w5], [item("monitor-1")])).toEqual([m1, extra, w5]);
    expect(orderSelection([w5, m1], [])).toEqual([w5, m1]);
  });

  it("a saved place needs a device path or a process name and a title", () => {
    const monitors = [makeMonitor({ index: 1, device_path: "randr:DP-1#edid10ac:a0c4" }), makeMonitor({ index: 3, device_path: null })];
    const windows = [...WINDOWS, makeWindow({ hwnd: 8, title: "", process_name: "xterm" })];
    expect(orderEntryOf("monitor-1", monitors, windows)).toEqual({ kind: "monitor", device_path: "randr:DP-1#edid10ac:a0c4" });
    expect(orderEntryOf("monitor-3", monitors, windows)).toBeNull();
    expect(orderEntryOf(windowSourceId({ hwnd: -5 }), monitors, windows)).toEqual({
      kind: "window",
      process_name: "sierra",
      keyword: "Chart — MNQ 03-25",
    });
    expect(orderEntryOf("window:8", monitors, windows)).toBeNull();
    expect(orderEntryOf("monitor-7", monitors, windows)).toBeNull();
  });
});
