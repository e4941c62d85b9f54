// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Favorite } from "../bridge/types";
import { makeMonitor, makeWindow } from "../test/coreRecords";
import {
  addFavorite,
  favoriteFromMonitor,
  favoriteFromWindow,
  findFavorite,
  isFavorite,
  monitorAliasOf,
  monitorProbe,
  newUuid,
  removeFavorite,
  toggleFavorite,
  updateFavorite,
  windowAliasOf,
  windowProbe,
} from "./favorites";

const fav = (changes: Partial<Favorite> & { id: string }): Favorite => ({
  kind: "window",
  label: "x",
  monitor_index: null,
  monitor_path: null,
  process_name: null,
  keyword: null,
  ...changes,
});

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("matching", () => {
  const execution = fav({ id: "f1", process_name: "NinjaTrader.exe", keyword: "Execution" });

  it.each([
    ["a title holding the keyword in another case", "ninjatrader.exe", "Chart — EXECUTION MNQ 06-25", true],
    ["another title of that process", "NinjaTrader.exe", "Control Center", false],
    ["another process with the keyword", "sierra", "Execution", false],
  ])("a trimmed keyword: %s", (_, process, title, expected) => {
    expect(isFavorite([execution], windowProbe(makeWindow({ hwnd: 1, process_name: process, title })))).toBe(expected);
  });

  it("an empty or absent keyword stars every window of its process; no process name stars none", () => {
    const probe = windowProbe(makeWindow({ hwnd: 1, process_name: "xterm", title: "anything" }));
    expect(isFavorite([fav({ id: "a", process_name: "XTERM", keyword: "" })], probe)).toBe(true);
    expect(isFavorite([fav({ id: "a", process_name: "xterm", keyword: null })], probe)).toBe(true);
    expect(isFavorite([fav({ id: "a", process_name: null, keyword: "" })], probe)).toBe(false);
    expect(isFavorite([fav({ id: "a", process_name: "", keyword: "anything" })], probe)).toBe(false);
  });

  it("a monitor favourite follows the index, never the path, and never matches a window", () => {
    const list = [fav({ id: "m", kind: "monitor", monitor_index: 2, monitor_path: "randr:HDMI-1#edid1:2" })];
    expect(findFavorite(list, monitorProbe(makeMonitor({ index: 2, device_path: "randr:DP-9#edidf:f" })))?.id).toBe("m");
    expect(isFavorite(list, monitorProbe(makeMonitor({ index: 1, device_path: "randr:HDMI-1#edid1:2" })))).toBe(false);
    expect(isFavorite([fav({ id: "w", process_name: "xterm" })], monitorProbe(makeMonitor({ index: 1 })))).toBe(false);
  });

  it("finds the first match", () => {
    const list = [fav({ id: "a", process_name: "xterm", keyword: "1" }), fav({ id: "b", process_name: "xterm" })];
    expect(findFavorite(list, windowProbe(makeWindow({ hwnd: 1, title: "xterm 1" })))?.id).toBe("a");
  });
});

describe("list operations", () => {
  it("return new lists and leave the old one untouched", () => {
    const list = [fav({ id: "a", label: "A" }), fav({ id: "b", label: "B" })];
    const copy = structuredClone(list);
    expect(addFavorite(list, fav({ id: "c" })).map((f) => f.id)).toEqual(["a", "b", "c"]);
    expect(removeFavorite(list, "a").map((f) => f.id)).toEqual(["b"]);
    expect(updateFavorite(list, "b", { label: "Chart", keyword: "Chart" })).toEqual([
      list[0],
      { ...list[1], label: "Chart", keyword: "Chart" },
    ]);
    expect(list).toEqual(copy);
  });

  it("a star pressed twice adds and then removes its one favourite", () => {
    const window = makeWindow({ hwnd: -5, title: "Chart — MNQ 03-25", process_name: "sierra" });
    const list = [fav({ id: "keep", kind: "monitor", monitor_index: 1 })];
    const once = toggleFavorite(list, windowProbe(window), () => favoriteFromWindow(window));
    expect(once).toHaveLength(2);
    expect(toggleFavorite(once, windowProbe(window), () => favoriteFromWindow(window))).toEqual(list);
  });
});

describe("records made from a source", () => {
  it("favourites carry a new UUID and the source's identity", () => {
    const m = favoriteFromMonitor(makeMonitor({ index: 2, name: "HDMI-1", device_path: null }));
    expect(m).toEqual({
      id: expect.stringMatching(UUID_V4),
      kind: "monitor",
      label: "HDMI-1",
      monitor_index: 2,
      monitor_path: null,
      process_name: null,
      keyword: null,
    });
    const w = favoriteFromWindow(makeWindow({ hwnd: 7, title: "DOM — ES", process_name: "sierra" }));
    expect(w).toMatchObject({ kind: "window", label: "DOM — ES", monitor_index: null, process_name: "sierra", keyword: "DOM — ES" });
    expect(new Set(Array.from({ length: 50 }, newUuid)).size).toBe(50);
  });

  it("aliases leave the id to the core and keep the whole title as keyword", () => {
    expect(monitorAliasOf(makeMonitor({ index: 1, device_path: "randr:DP-1#edid10ac:a0c4" }), "Left")).toEqual({
      id: "",
      kind: "monitor",
      process_name: null,
      keyword: null,
      monitor_index: 1,
      monitor_path: "randr:DP-1#edid10ac:a0c4",
      nickname: "Left",
    });
    expect(windowAliasOf(makeWindow({ hwnd: 3, title: "Chart — MNQ", process_name: "sierra" }), "")).toEqual({
      id: "",
      kind: "window",
      process_name: "sierra",
      keyword: "Chart — MNQ",
      monitor_index: null,
      monitor_path: null,
      nickname: "",
    });
  });
});
