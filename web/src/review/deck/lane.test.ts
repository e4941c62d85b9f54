import { describe, expect, it } from "vitest";
import { pointsText } from "../header/tradeFacts";
import { jumpTarget, laneFractions, signedPoints } from "./lane";

const trade = {
  entry_ts: "2025-03-05T14:30:30+00:00",
  exit_ts: "2025-03-05T14:32:10+00:00",
  mfe_at: "2025-03-05T14:31:00+00:00",
  mae_at: null,
};
const feeds = [{ footage_start_ts: "2025-03-05T14:30:00+00:00" }, { footage_start_ts: null }];

describe("lane fractions", () => {
  it("places marks in clip time from the earliest video footage start, a mark beyond the clip at the end", () => {
    expect(laneFractions(trade, feeds, 100)).toEqual({
      clipTime: true,
      inFrac: 0.3,
      outFrac: 1,
      peakFrac: 0.6,
      heatFrac: null,
    });
  });

  it("spans the trade itself without footage starts or a duration", () => {
    const span = { clipTime: false, inFrac: 0, outFrac: 1, peakFrac: 0.3, heatFrac: null };
    expect(laneFractions(trade, [{ footage_start_ts: null }], 100)).toEqual(span);
    expect(laneFractions(trade, feeds, 0)).toEqual(span);
    expect(laneFractions({ ...trade, exit_ts: trade.entry_ts }, feeds, NaN).peakFrac).toBeNull();
  });

  it("jumps land 3 s before the mark, never before 0, only in clip time", () => {
    const lane = laneFractions(trade, feeds, 100);
    expect(jumpTarget(lane, "entry", 100)).toBe(27);
    expect(jumpTarget(lane, "exit", 100)).toBe(97);
    expect(jumpTarget({ ...lane, inFrac: 0.01 }, "entry", 100)).toBe(0);
    expect(jumpTarget({ ...lane, clipTime: false }, "entry", 100)).toBeNull();
  });
});

it.each([
  [1.5, "+1.5", "+1.5"],
  [0, "0.0", "+0.0"],
  [-0.04, "0.0", "−0.0"],
  [-2.25, "-2.3", "−2.3"],
])("%s reads %s in the header and %s on the lane", (v, header, lane) => {
  expect(pointsText(v)).toBe(header);
  expect(signedPoints(v)).toBe(lane);
});
