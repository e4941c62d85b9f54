// @vitest-environment node
// The spring-forward day in Berlin, the zone the end-to-end checks use: 2024-03-31 has 23 hours.
import { afterAll, describe, expect, it } from "vitest";
import { localDayStart, nextLocalMidnight, parseClock, trackPercent } from "./timeAxis";

const zone = process.env.TZ;
process.env.TZ = "Europe/Berlin";
afterAll(() => {
  process.env.TZ = zone;
});

describe("the axis on a day of 23 hours", () => {
  it("a bar from 12:00 local starts 11 h in, at 45.83 % of 24 hours", () => {
    const start = localDayStart("2024-03-31");
    expect(start).toBe(Date.parse("2024-03-30T23:00:00Z"));
    expect(nextLocalMidnight("2024-03-31") - start).toBe(23 * 3_600_000);
    const noon = parseClock("2024-03-31", "12:00") as number;
    expect(noon).toBe(Date.parse("2024-03-31T10:00:00Z"));
    expect(trackPercent(noon, start).toFixed(2)).toBe("45.83");
  });

  it("the skipped hour does not exist: 02:30 reads as the time after the jump", () => {
    expect(parseClock("2024-03-31", "02:30")).toBe(Date.parse("2024-03-31T01:30:00Z"));
  });
});
