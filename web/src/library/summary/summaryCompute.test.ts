import { afterEach, describe, expect, it } from "vitest";
import type { TradeSummary } from "../../bridge/types";
import { makeTrade } from "../../test/coreRecords";
import { DEFAULT_FILTER, localDayBound } from "../filter/filterState";
import {
  bucketByDay,
  bucketBySession,
  bucketByWeekday,
  countOpenPositions,
  dayTone,
  mergeSymbolNets,
  moveScope,
  periodFirstDay,
  scopeDays,
  scorecardBySymbol,
  summaryClipFilter,
  winRateText,
} from "./summaryCompute";

let n = 0;
const trade = (fields: Partial<TradeSummary>) => makeTrade({ id: `t${n++}`, ...fields });
const at = (entry_ts: string, fields: Partial<TradeSummary> = {}) => trade({ entry_ts, ...fields });
const moment = (entry_ts: string) => trade({ entry_ts, account: "TAG", instrument: "TAG", pnl_points: 5 });

const zone = process.env.TZ;
afterEach(() => {
  process.env.TZ = zone;
});

describe("session windows on the New York clock", () => {
  it.each([
    // Winter (UTC-5)
    ["2025-01-15T14:30:00+00:00", "open"],
    ["2025-01-15T14:29:59+00:00", "premarket"],
    ["2025-01-15T13:00:00+00:00", "premarket"],
    ["2025-01-15T12:59:00+00:00", "overnight"],
    ["2025-01-15T21:15:00+00:00", "overnight"],
    ["2025-01-15T21:14:59+00:00", "close"],
    ["2025-01-15T16:00:00+00:00", "midday"],
    ["2025-01-15T18:00:00+00:00", "afternoon"],
    ["2025-01-16T05:00:00+00:00", "overnight"],
    // Summer (UTC-4): the same UTC instants fall an hour later on the wall clock.
    ["2025-07-15T13:30:00+00:00", "open"],
    ["2025-07-15T13:29:59+00:00", "premarket"],
    ["2025-07-15T14:30:00+00:00", "open"],
    ["2025-07-15T04:00:00+00:00", "overnight"],
    // The days the clocks change: 9 March 2025 (02:00 EST -> 03:00 EDT) and 2 November 2025.
    ["2025-03-09T13:30:00+00:00", "open"],
    ["2025-03-09T13:29:00+00:00", "premarket"],
    ["2025-03-09T06:59:00+00:00", "overnight"],
    ["2025-11-02T14:30:00+00:00", "open"],
    ["2025-11-02T13:29:59+00:00", "premarket"],
  ])("%s is in %s", (entry, id) => {
    // The browser's own zone must not matter.
    process.env.TZ = "Asia/Tokyo";
    const buckets = bucketBySession([at(entry)]);
    expect(buckets.filter((b) => b.trades === 1).map((b) => b.window.id)).toEqual([id]);
  });

  it("always gives all six windows, tagged moments in none", () => {
    const buckets = bucketBySession([moment("2025-01-15T14:30:00+00:00")]);
    expect(buckets.map((b) => [b.window.label, b.trades])).toEqual([
      ["Pre-market", 0],
      ["Opening Auction", 0],
      ["Midday", 0],
      ["Afternoon", 0],
      ["Close", 0],
      ["Overnight (Globex)", 0],
    ]);
  });

  it("has point averages only for a bucket of one symbol", () => {
    const one = bucketBySession([
      at("2025-01-15T14:30:00+00:00", { pnl_points: 2 }),
      at("2025-01-15T14:40:00+00:00", { pnl_points: 4 }),
      at("2025-01-15T14:50:00+00:00", { pnl_points: -3 }),
      at("2025-01-15T14:55:00+00:00", { pnl_points: 0 }),
    ])[1];
    expect(one).toMatchObject({
      trades: 4,
      wins: 2,
      losses: 1,
      avgWinPoints: 3,
      avgLossPoints: -3,
      expectancyPoints: 0.75,
    });
    expect(one?.winRate).toBeCloseTo(2 / 3);
    const two = bucketBySession([
      at("2025-01-15T14:30:00+00:00", { pnl_points: 2 }),
      at("2025-01-15T14:40:00+00:00", { pnl_points: -1, instrument: "ES 03-25" }),
    ])[1];
    expect(two).toMatchObject({ trades: 2, wins: 1, losses: 1, avgWinPoints: null, avgLossPoints: null, expectancyPoints: null });
  });

  it("groups weekdays on the local clock, Sunday first", () => {
    process.env.TZ = "Asia/Tokyo";
    // Saturday 00:30 in Tokyo, Friday in New York.
    const days = bucketByWeekday([at("2025-03-07T15:30:00+00:00"), moment("2025-03-07T15:30:00+00:00")]);
    expect(days.map((d) => d.trades)).toEqual([0, 0, 0, 0, 0, 0, 1]);
    expect(days[6]?.window).toMatchObject({ id: "dow-6", label: "Sat" });
  });
});

describe("day buckets", () => {
  it("puts trades on their local day, symbols by absolute net, moments nowhere", () => {
    const days = bucketByDay([
      at("2025-03-05T15:00:00+00:00", { instrument: "MNQ 03-25", pnl_points: 3 }),
      at("2025-03-05T16:00:00+00:00", { instrument: "ES 03-25", pnl_points: -5, pnl_estimated: true }),
      at("2025-03-05T17:00:00+00:00", { instrument: "CL 04-25", pnl_points: 5 }),
      // 00:30 on 6 March UTC is still 5 March in New York.
      at("2025-03-06T00:30:00+00:00", { instrument: "MNQ 03-25", pnl_points: 1 }),
      moment("2025-03-07T15:00:00+00:00"),
    ]);
    expect([...days.keys()]).toEqual(["2025-03-05"]);
    const day = days.get("2025-03-05");
    expect(day).toMatchObject({ trades: 4, wins: 3, losses: 1, estimatedCount: 1 });
    expect(day?.bySymbol.map((s) => [s.symbol, s.netPoints])).toEqual([
      ["ES", -5],
      ["CL", 5],
      ["MNQ", 4],
    ]);
  });

  it.each([
    [[3, -2], "sum-day--mixed"],
    [[3], "sum-day--pos"],
    [[-1, 0], "sum-day--neg"],
    [[0], null],
  ] as [number[], string | null][])("tone of symbol nets %j is %s", (nets, tone) => {
    const rows = nets.map((p, i) => at("2025-03-05T15:00:00+00:00", { instrument: `S${i}`, pnl_points: p }));
    expect(dayTone(bucketByDay(rows).get("2025-03-05"))).toBe(tone);
    expect(dayTone(undefined)).toBeNull();
  });

  it("merges days by symbol in first-appearance order, skipping days without a bucket", () => {
    const days = bucketByDay([
      at("2025-03-03T15:00:00+00:00", { instrument: "MNQ", pnl_points: 2, pnl_estimated: true }),
      at("2025-03-03T15:00:00+00:00", { instrument: "ES", pnl_points: -2 }),
      at("2025-03-04T15:00:00+00:00", { instrument: "MNQ", pnl_points: -2 }),
    ]);
    const merged = mergeSymbolNets(["2025-03-02", "2025-03-03", "2025-03-04"].map((d) => days.get(d)));
    expect(merged.trades).toBe(3);
    expect(merged.bySymbol).toEqual([
      { symbol: "ES", netPoints: -2, trades: 1, estimated: 0, wins: 0, losses: 1 },
      { symbol: "MNQ", netPoints: 0, trades: 2, estimated: 1, wins: 1, losses: 1 },
    ]);
  });
});

describe("local days and weekdays on awkward days", () => {
  // Entries every 7 minutes over a few days around each date, read against the zone's own clock.
  it.each([
    ["America/New_York", "2025-03-08T00:00:00Z"], // spring forward
    ["America/New_York", "2025-11-01T00:00:00Z"], // fall back
    ["America/Sao_Paulo", "2018-11-03T00:00:00Z"], // midnight skipped
    ["America/Havana", "2024-11-02T00:00:00Z"], // falls back at 01:00 to midnight
    ["Pacific/Apia", "2011-12-28T00:00:00Z"], // a whole day skipped
    ["Australia/Lord_Howe", "2025-04-04T00:00:00Z"], // half-hour change
    ["Asia/Kolkata", "2025-01-01T00:00:00Z"],
    ["Asia/Kathmandu", "2025-01-01T00:00:00Z"],
    ["Europe/Amsterdam", "1937-06-29T00:00:00Z"], // an offset of odd seconds
    ["UTC", "1969-12-30T00:00:00Z"], // before 1970
  ])("%s from %s", (tz, from) => {
    process.env.TZ = tz;
    const start = Date.parse(from);
    const rows = Array.from({ length: (4 * 1440) / 7 }, (_, i) => at(new Date(start + i * 7 * 60_000).toISOString()));
    const wantDays = new Map<string, number>();
    const wantWeekdays = [0, 0, 0, 0, 0, 0, 0];
    for (const r of rows) {
      const d = new Date(r.entry_ts);
      const text = `${String(d.getFullYear()).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      wantDays.set(text, (wantDays.get(text) ?? 0) + 1);
      wantWeekdays[d.getDay()] = (wantWeekdays[d.getDay()] as number) + 1;
    }
    expect([...bucketByDay(rows)].map(([day, b]) => [day, b.trades])).toEqual([...wantDays]);
    expect(bucketByWeekday(rows).map((b) => b.trades)).toEqual(wantWeekdays);
  });
});

describe("scorecard", () => {
  it("adds points in row order, as a plain mean over the rows would", () => {
    // Sums of these differ in the last bits with the order of adding.
    const points = [0.1, 0.2, 0.3, 1e16, -1e16, 0.7, -0.35, -0.15, 2.675, -1e-9];
    const rows = points.map((p, i) =>
      at(`2025-01-15T14:${String(30 + i).padStart(2, "0")}:00+00:00`, { pnl_points: p, duration_secs: 3 * i + 0.1, mfe_points: p + 0.3, mae_points: -p / 3 }),
    );
    const sum = (xs: number[]) => {
      let total = 0;
      for (const x of xs) total += x;
      return total;
    };
    const mean = (xs: number[]) => (xs.length === 0 ? null : sum(xs) / xs.length);
    const wins = points.filter((p) => p > 0);
    const losses = points.filter((p) => p < 0);
    const [row] = scorecardBySymbol(rows);
    expect(row?.avgWinPoints).toBe(mean(wins));
    expect(row?.avgLossPoints).toBe(mean(losses));
    expect(row?.expectancyPoints).toBe(mean(points));
    expect(row?.avgHoldSecs).toBe(mean(rows.map((r) => r.duration_secs)));
    expect(row?.avgMaeWinnersPoints).toBe(mean(wins.map((p) => -p / 3)));
    expect(row?.avgMaeLosersPoints).toBe(mean(losses.map((p) => -p / 3)));
    expect(row?.captureRatio).toBe(sum(wins) / sum(wins.map((p) => p + 0.3)));
    const open = bucketBySession(rows)[1];
    expect(open).toMatchObject({ avgWinPoints: mean(wins), avgLossPoints: mean(losses), expectancyPoints: mean(points) });
  });


  it("computes each symbol's figures; capture and heat only from complete excursions", () => {
    const rows = [
      at("2025-03-05T15:00:00+00:00", { pnl_points: 4, duration_secs: 60, mfe_points: 8, mae_points: -1 }),
      at("2025-03-05T15:01:00+00:00", { pnl_points: 2, duration_secs: 30, mfe_points: 2, mae_points: -3 }),
      at("2025-03-05T15:02:00+00:00", { pnl_points: 6, duration_secs: 90, mfe_points: 9, mae_points: -2, excursion_partial: true }),
      at("2025-03-05T15:03:00+00:00", { pnl_points: -3, duration_secs: 20, mfe_points: 1, mae_points: -4 }),
      at("2025-03-05T15:04:00+00:00", { pnl_points: 0, duration_secs: 0, pnl_estimated: true }),
    ];
    const [row] = scorecardBySymbol(rows);
    expect(row).toEqual({
      symbol: "MNQ",
      trades: 5,
      winRate: 0.75,
      avgWinPoints: 4,
      avgLossPoints: -3,
      expectancyPoints: 1.8,
      avgHoldSecs: 40,
      estimatedCount: 1,
      excursionN: 3,
      winnersWithExcursion: 2,
      winnersTotal: 3,
      captureRatio: 6 / 10,
      avgMaeWinnersPoints: -2,
      avgMaeLosersPoints: -4,
      maeWinnersN: 2,
      maeLosersN: 1,
    });
  });

  it("gives null rates and averages for all-scratch symbols, and null capture without positive MFE", () => {
    const [row] = scorecardBySymbol([
      at("2025-03-05T15:00:00+00:00", { pnl_points: 0 }),
      at("2025-03-05T15:01:00+00:00", { pnl_points: 0 }),
    ]);
    expect(row).toMatchObject({ winRate: null, avgWinPoints: null, avgLossPoints: null, expectancyPoints: 0, captureRatio: null });
    const [flat] = scorecardBySymbol([at("2025-03-05T15:00:00+00:00", { pnl_points: 1, mfe_points: 0, mae_points: 0 })]);
    expect(flat?.captureRatio).toBeNull();
  });

  it("orders by trades, ties in first-appearance order, moments left out", () => {
    const rows = [
      at("2025-03-05T15:00:00+00:00", { instrument: "CL" }),
      at("2025-03-05T15:00:00+00:00", { instrument: "ES" }),
      at("2025-03-05T15:00:00+00:00", { instrument: "MNQ" }),
      at("2025-03-05T15:00:00+00:00", { instrument: "MNQ" }),
      moment("2025-03-05T15:00:00+00:00"),
    ];
    expect(scorecardBySymbol(rows).map((r) => r.symbol)).toEqual(["MNQ", "CL", "ES"]);
  });

  it.each([
    [1, 8, "13%"],
    [1, 2, "50%"],
    [5, 8, "63%"],
    [0, 0, "—"],
  ])("win rate %i of %i reads %s", (w, d, text) => {
    expect(winRateText(w, d)).toBe(text);
  });
});

describe("calendar days and periods", () => {
  it("a week from a Wednesday covers Sunday to Saturday and moves by seven days", () => {
    const week = { mode: "week" as const, anchor: "2025-03-05" };
    expect(scopeDays(week)).toEqual([
      "2025-03-02",
      "2025-03-03",
      "2025-03-04",
      "2025-03-05",
      "2025-03-06",
      "2025-03-07",
      "2025-03-08",
    ]);
    expect(moveScope(week, 1)).toEqual({ mode: "week", anchor: "2025-03-12" });
    expect(moveScope(week, -1)).toEqual({ mode: "week", anchor: "2025-02-26" });
  });

  it("a month shows all its days and moves to the 1st of the next or previous month", () => {
    const month = { mode: "month" as const, anchor: "2024-02-17" };
    const days = scopeDays(month);
    expect([days[0], days[days.length - 1], days.length]).toEqual(["2024-02-01", "2024-02-29", 29]);
    expect(moveScope(month, 1)).toEqual({ mode: "month", anchor: "2024-03-01" });
    expect(moveScope({ mode: "month", anchor: "2025-01-31" }, -1)).toEqual({ mode: "month", anchor: "2024-12-01" });
  });

  it.each([
    ["30d", "2025-03-29", "2025-02-28"],
    ["30d", "2024-03-29", "2024-02-29"],
    ["90d", "2025-03-29", "2024-12-30"],
    ["month", "2025-03-29", "2025-03-01"],
    ["all", "2025-03-29", null],
  ] as const)("%s on %s starts %s", (period, today, first) => {
    expect(periodFirstDay(period, today)).toBe(first);
  });
});

describe("the summary's filter", () => {
  const aliases = [{ id: "1", account: "A", nickname: "", tags: ["prop"] }];
  const state = {
    ...DEFAULT_FILTER,
    instrument: "ES",
    account: "A",
    accountTags: ["prop"],
    direction: "long" as const,
    outcome: "win" as const,
    tag_id: "t1",
    unwatched: true,
    minPoints: 1,
    maxDuration: 9,
    since: "2020-01-01T05:00:00.000Z",
  };

  it("keeps account, account tags, instrument, direction and tag; the days come from the caller", () => {
    expect(summaryClipFilter(state, aliases, "2025-03-01", "2025-03-31", null)).toEqual({
      instrument: "ES",
      account: "A",
      accounts: ["A"],
      direction: "long",
      outcome: null,
      since_rfc3339: localDayBound("2025-03-01", "start"),
      until_rfc3339: localDayBound("2025-03-31", "end"),
      tag_id: "t1",
      unwatched: null,
      min_pnl_points: null,
      max_pnl_points: null,
      min_duration_secs: null,
      max_duration_secs: null,
    });
    const scoped = summaryClipFilter(state, aliases, null, null, "MNQ");
    expect([scoped.instrument, scoped.since_rfc3339, scoped.until_rfc3339]).toEqual(["MNQ", null, null]);
  });

  it("counts open positions by account, account tags and symbol scope", () => {
    const p = (instrument: string, account: string) => ({
      instrument,
      account,
      direction: "long" as const,
      size: 1,
      entry_ts: "2025-03-05T15:00:00+00:00",
    });
    const positions = [p("ES 03-25", "A"), p("MNQ 03-25", "A"), p("ES 03-25", "B")];
    expect(countOpenPositions(positions, { ...DEFAULT_FILTER, accountTags: [] }, aliases, null)).toBe(3);
    expect(countOpenPositions(positions, state, aliases, null)).toBe(2);
    expect(countOpenPositions(positions, state, aliases, "ES")).toBe(1);
    expect(countOpenPositions(positions, { ...DEFAULT_FILTER, accountTags: ["prop"] }, aliases, "ES")).toBe(1);
  });
});
