import { describe, expect, it } from "vitest";
import { makeTrade } from "../../test/coreRecords";
import {
  clipStatusInfo,
  csvFileName,
  isStale,
  positionAge,
  pruneSelection,
  selectionState,
  tradeStats,
} from "./tradeListModel";

describe("clip status", () => {
  it.each([
    ["ready", true, null, null],
    ["pending", false, "Processing…", "lib-status--pending"],
    ["no_footage", false, "No clip", "lib-status--none"],
    ["failed", false, "Failed", "lib-status--failed"],
    ["cutting", false, "Unknown", "lib-status--none"],
  ])("%s", (status, openable, label, className) => {
    expect(clipStatusInfo(status)).toEqual({ openable, label, className });
  });
});

describe("stats strip", () => {
  it("counts tagged moments, leaves scratches out of the win rate", () => {
    const rows = [1.5, -0.5, 0, 2, 0].map((p, i) => makeTrade({ id: `t${i}`, pnl_points: p }));
    rows.push(makeTrade({ id: "m", account: "TAG", instrument: "TAG", pnl_points: 0 }));
    expect(tradeStats(rows)).toEqual({ count: 6, net: 3, average: 0.5, wins: 2, losses: 1, winRate: 67 });
  });

  it("has no win rate without decided rows and no average without rows", () => {
    expect(tradeStats([])).toEqual({ count: 0, net: 0, average: 0, wins: 0, losses: 0, winRate: null });
    expect(tradeStats([makeTrade({ id: "s", pnl_points: 0 })]).winRate).toBeNull();
  });
});

describe("selection", () => {
  it("is none, some or all against the trades, never the positions", () => {
    expect(selectionState(new Set(), 3)).toBe("none");
    expect(selectionState(new Set(["a"]), 0)).toBe("none");
    expect(selectionState(new Set(["a"]), 3)).toBe("some");
    expect(selectionState(new Set(["a", "b", "c"]), 3)).toBe("all");
  });

  it("drops ids no longer listed and keeps the very same set otherwise", () => {
    const rows = [makeTrade({ id: "a" }), makeTrade({ id: "b" })];
    const kept = new Set(["a", "b"]);
    expect(pruneSelection(kept, rows)).toBe(kept);
    expect([...pruneSelection(new Set(["a", "gone"]), rows)]).toEqual(["a"]);
  });
});

describe("open positions", () => {
  const p = { instrument: "ES 03-25", account: "A", direction: "long" as const, size: 1, entry_ts: "2025-03-05T14:30:00+00:00" };
  const at = Date.parse(p.entry_ts);

  it("is live up to 600 s and stale from 601 s", () => {
    expect(positionAge(p, at + 600_999)).toBe(600);
    expect(isStale(600)).toBe(false);
    expect(positionAge(p, at + 601_000)).toBe(601);
    expect(isStale(601)).toBe(true);
  });

  it("never has a negative age", () => {
    expect(positionAge(p, at - 5000)).toBe(0);
  });
});

it("proposes the CSV name by the local date", () => {
  // 04:30 UTC on 6 March is 23:30 on 5 March in New York: the local date counts, not UTC's.
  expect(csvFileName(new Date("2025-03-06T04:30:00Z"))).toBe("velto-trades-2025-03-05.csv");
});
