import { afterEach, describe, expect, it } from "vitest";
import type { AccountAlias } from "../../bridge/types";
import {
  DEFAULT_FILTER,
  type FilterAction,
  type TradeFilterState,
  accountsForTags,
  isFilterActive,
  localDate,
  localDayBound,
  parseBound,
  reduceFilter,
  toClipFilter,
} from "./filterState";

const state = (changes: Partial<TradeFilterState> = {}): TradeFilterState => ({
  ...DEFAULT_FILTER,
  accountTags: [],
  ...changes,
});
const alias = (account: string, tags: string[] | undefined): AccountAlias =>
  ({ id: `id-${account}`, account, nickname: "", tags }) as AccountAlias;

describe("filter actions", () => {
  it("each action yields a new record and leaves the old one untouched", () => {
    const before = state();
    const after = reduceFilter(before, { type: "setInstrument", value: "ES" });
    expect(after).not.toBe(before);
    expect(before.instrument).toBeNull();
    expect(after.instrument).toBe("ES");
  });

  it("toggleSort starts a new column descending and flips the current one", () => {
    const steps: [FilterAction, string, string][] = [
      [{ type: "toggleSort", value: "time" }, "time", "asc"],
      [{ type: "toggleSort", value: "time" }, "time", "desc"],
      [{ type: "toggleSort", value: "pnl_points" }, "pnl_points", "desc"],
      [{ type: "toggleSort", value: "pnl_points" }, "pnl_points", "asc"],
      [{ type: "toggleSort", value: "duration" }, "duration", "desc"],
    ];
    let s = state();
    for (const [action, key, dir] of steps) {
      s = reduceFilter(s, action);
      expect([s.sortKey, s.sortDir]).toEqual([key, dir]);
    }
  });

  it("reset returns every field, the sort included, to its default", () => {
    const busy = state({
      instrument: "ES",
      accountTags: ["prop"],
      unwatched: true,
      minDuration: 3,
      sortKey: "size_peak",
      sortDir: "asc",
    });
    expect(reduceFilter(busy, { type: "reset" })).toEqual(state());
  });

  it.each([
    [{}, false],
    [{ sortKey: "pnl_points", sortDir: "asc" }, false],
    [{ unwatched: true }, true],
    [{ accountTags: ["prop"] }, true],
    [{ minDuration: 0 }, true],
    [{ until: "2025-03-04T04:59:59.999Z" }, true],
    [{ tag_id: "t1" }, true],
  ] as [Partial<TradeFilterState>, boolean][])("active for %j: %s", (changes, active) => {
    expect(isFilterActive(state(changes))).toBe(active);
  });
});

describe("toClipFilter", () => {
  it("sends every key, null for no condition, unwatched true or null but never false", () => {
    expect(toClipFilter(state(), [])).toEqual({
      instrument: null,
      account: null,
      accounts: null,
      direction: null,
      outcome: null,
      since_rfc3339: null,
      until_rfc3339: null,
      tag_id: null,
      unwatched: null,
      min_pnl_points: null,
      max_pnl_points: null,
      min_duration_secs: null,
      max_duration_secs: null,
    });
    expect(toClipFilter(state({ unwatched: true }), []).unwatched).toBe(true);
    const full = toClipFilter(
      state({ instrument: "MNQ", account: "A", direction: "short", outcome: "loss", minPoints: -2.5, maxDuration: 90 }),
      [],
    );
    expect(full).toMatchObject({
      instrument: "MNQ",
      account: "A",
      direction: "short",
      outcome: "loss",
      min_pnl_points: -2.5,
      max_duration_secs: 90,
    });
  });

  it("maps account tags through the aliases, case ignored, in alias order", () => {
    const aliases = [alias("B", ["Prop", "eval"]), alias("A", ["prop"]), alias("C", undefined), alias("D", ["PROP", "Eval"])];
    expect(accountsForTags([], aliases)).toBeNull();
    expect(accountsForTags(["prop"], aliases)).toEqual(["B", "A", "D"]);
    expect(accountsForTags(["EVAL", "prop"], aliases)).toEqual(["B", "D"]);
    // No alias carries them all: a filter no account passes (only tagged moments come back).
    expect(accountsForTags(["prop", "live"], aliases)).toEqual([]);
    expect(toClipFilter(state({ accountTags: ["live"] }), aliases).accounts).toEqual([]);
  });
});

describe("local days", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  it.each([
    ["America/New_York", "2025-03-04", "2025-03-04T05:00:00.000Z", "2025-03-05T04:59:59.999Z"],
    // Daylight saving starts on 9 March 2025 at 02:00 in New York.
    ["America/New_York", "2025-03-10", "2025-03-10T04:00:00.000Z", "2025-03-11T03:59:59.999Z"],
    ["Asia/Kolkata", "2025-03-04", "2025-03-03T18:30:00.000Z", "2025-03-04T18:29:59.999Z"],
    ["UTC", "0099-12-31", "0099-12-31T00:00:00.000Z", "0099-12-31T23:59:59.999Z"],
  ])("in %s, %s runs from %s to %s", (tz, day, start, end) => {
    process.env.TZ = tz;
    expect(localDayBound(day, "start")).toBe(start);
    expect(localDayBound(day, "end")).toBe(end);
    expect(localDate(start)).toBe(day);
    expect(localDate(end)).toBe(day);
  });

  it.each(["", "2025-03", "2025-00-04", "2025-03-00", "0-03-04", "2025-xx-04", "2025--04"])(
    "%j is no day",
    (day) => {
      expect(localDayBound(day, "start")).toBeNull();
    },
  );

  it("localDate of null or nonsense is empty", () => {
    expect(localDate(null)).toBe("");
    expect(localDate("yesterday")).toBe("");
  });
});

describe("typed bounds", () => {
  it.each([
    ["12.9", true, 12],
    ["-3.7", true, -3],
    ["-0.4", true, 0],
    ["12.9", false, 12.9],
    ["", false, null],
    ["   ", true, null],
    ["abc", false, null],
    ["1e400", false, null],
    ["5", false, 5],
  ] as [string, boolean, number | null][])("%j (whole %s) -> %s", (text, whole, value) => {
    expect(parseBound(text, whole)).toBe(value);
  });
});
