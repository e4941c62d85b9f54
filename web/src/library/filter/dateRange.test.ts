import { describe, expect, it } from "vitest";
import { chooseDay, dayMark, initialMonth, monthGrid, rangeLabel, shiftMonth } from "./dateRange";
import { localDayBound } from "./filterState";

const start = (d: string) => localDayBound(d, "start");
const end = (d: string) => localDayBound(d, "end");

describe("choosing days", () => {
  it("first click starts, a later day ends, a third click starts anew", () => {
    let range = chooseDay(null, null, "2025-03-10");
    expect(range).toEqual([start("2025-03-10"), null]);
    expect(rangeLabel(...range)).toBe("Mar 10 →");
    range = chooseDay(...range, "2025-03-08");
    expect(range).toEqual([start("2025-03-08"), end("2025-03-10")]);
    expect(rangeLabel(...range)).toBe("Mar 8 – Mar 10");
    range = chooseDay(...range, "2025-03-20");
    expect(range).toEqual([start("2025-03-20"), null]);
  });

  it("a day on or after the start ends the range; the start day twice is one day", () => {
    expect(chooseDay(start("2025-03-10"), null, "2025-03-12")).toEqual([start("2025-03-10"), end("2025-03-12")]);
    expect(chooseDay(start("2025-03-10"), null, "2025-03-10")).toEqual([start("2025-03-10"), end("2025-03-10")]);
  });

  it("reads Any dates without a start", () => {
    expect(rangeLabel(null, null)).toBe("Any dates");
    expect(rangeLabel(null, end("2025-03-10"))).toBe("Any dates");
  });
});

describe("the month grid", () => {
  it("starts with blanks for the weekday of the 1st and lists every day", () => {
    // 1 March 2025 is a Saturday; February 2024 has 29 days and starts on a Thursday.
    expect(monthGrid({ year: 2025, month: 2 }).blanks).toBe(6);
    const feb = monthGrid({ year: 2024, month: 1 });
    expect(feb.blanks).toBe(4);
    expect(feb.days).toHaveLength(29);
    expect(feb.days[28]).toBe("2024-02-29");
  });

  it("opens on the month of the start, else today's, and the arrows cross years", () => {
    expect(initialMonth(start("2025-03-31"))).toEqual({ year: 2025, month: 2 });
    expect(initialMonth(null, new Date(2026, 0, 15))).toEqual({ year: 2026, month: 0 });
    expect(shiftMonth({ year: 2025, month: 0 }, -1)).toEqual({ year: 2024, month: 11 });
    expect(shiftMonth({ year: 2025, month: 11 }, 1)).toEqual({ year: 2026, month: 0 });
  });

  it("marks the start and end days and the days strictly between", () => {
    const s = start("2025-03-08");
    const u = end("2025-03-10");
    expect(["2025-03-07", "2025-03-08", "2025-03-09", "2025-03-10", "2025-03-11"].map((d) => dayMark(d, s, u))).toEqual([
      null,
      "sel",
      "range",
      "sel",
      null,
    ]);
    expect(dayMark("2025-03-09", s, null)).toBeNull();
  });
});
