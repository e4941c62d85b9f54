// Summary computations over a journal's worth of trades: `npx vitest bench --run`.
import { bench, describe } from "vitest";
import type { TradeSummary } from "../../bridge/types";
import { makeTrade } from "../../test/coreRecords";
import { bucketByDay, bucketBySession, bucketByWeekday, scorecardBySymbol } from "./summaryCompute";

const ROOTS = ["MNQ 03-25", "ES 03-25", "CL 04-25", "NQ 03-25", "GC 04-25"];

function journal(n: number): TradeSummary[] {
  const start = Date.parse("2023-01-02T14:30:00Z");
  return Array.from({ length: n }, (_, i) =>
    makeTrade({
      id: `b${i}`,
      instrument: ROOTS[i % ROOTS.length] as string,
      entry_ts: new Date(start + i * 37 * 60_000).toISOString().replace(/\.000Z$/, "+00:00"),
      pnl_points: ((i * 7919) % 21) - 10,
      pnl_estimated: i % 13 === 0,
      duration_secs: 30 + (i % 600),
      mfe_points: i % 3 === 0 ? null : 4,
      mae_points: i % 3 === 0 ? null : -2,
    }),
  );
}

for (const n of [10_000, 100_000]) {
  const rows = journal(n);
  describe(`${n} trades`, () => {
    bench("bucketByDay", () => {
      bucketByDay(rows);
    });
    bench("bucketBySession", () => {
      bucketBySession(rows);
    });
    bench("bucketByWeekday", () => {
      bucketByWeekday(rows);
    });
    bench("scorecardBySymbol", () => {
      scorecardBySymbol(rows);
    });
    bench("all four", () => {
      bucketByDay(rows);
      bucketBySession(rows);
      bucketByWeekday(rows);
      scorecardBySymbol(rows);
    });
  });
}
