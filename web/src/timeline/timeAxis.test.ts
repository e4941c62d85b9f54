// @vitest-environment node
// The test zone is America/New_York: 2024-03-10 has 23 hours, 2024-11-03 has 25.
import { describe, expect, it } from "vitest";
import {
  DAY_MS,
  clockText,
  endClockText,
  hourMarks,
  localDayStart,
  nextLocalMidnight,
  parseClock,
  timeToTrack,
  trackPercent,
  trackToTime,
} from "./timeAxis";

const at = (iso: string) => Date.parse(iso);

describe("the day's axis", () => {
  it("starts at local midnight, never at UTC midnight, and the next midnight follows the clock", () => {
    expect(localDayStart("2024-05-01")).toBe(at("2024-05-01T04:00:00Z"));
    expect(localDayStart("2024-03-10")).toBe(at("2024-03-10T05:00:00Z"));
    expect(nextLocalMidnight("2024-03-10") - localDayStart("2024-03-10")).toBe(23 * 3_600_000);
    expect(nextLocalMidnight("2024-11-03") - localDayStart("2024-11-03")).toBe(25 * 3_600_000);
    expect(localDayStart("")).toBeNaN();
  });

  it.each([
    ["an ordinary day", "2024-05-01", "2024-05-01T16:00:00Z", 50],
    ["the spring-forward day: 12:00 is 11 h in", "2024-03-10", "2024-03-10T16:00:00Z", (11 / 24) * 100],
    ["the fall-back day: 12:00 is 13 h in", "2024-11-03", "2024-11-03T17:00:00Z", (13 / 24) * 100],
  ])("noon on %s lands at its share of 24 hours", (_, day, noonUtc, percent) => {
    expect(trackPercent(at(noonUtc), localDayStart(day))).toBeCloseTo(percent, 6);
  });

  it("track units and instants map both ways over 24 hours", () => {
    const start = localDayStart("2024-03-10");
    expect(timeToTrack(start + DAY_MS, start)).toBe(1000);
    expect(trackToTime(250, start)).toBe(start + DAY_MS / 4);
    expect(timeToTrack(trackToTime(437.5, start), start)).toBeCloseTo(437.5, 9);
  });
});

describe("the hour marks", () => {
  it.each([
    ["an ordinary day", "2024-05-01", ["00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"]],
    // Marks sit on the 24-hour axis; each reads the clock at its instant.
    ["the spring-forward day", "2024-03-10", ["00:00", "04:00", "07:00", "10:00", "13:00", "16:00", "19:00", "22:00", "24:00"]],
    ["the fall-back day", "2024-11-03", ["00:00", "02:00", "05:00", "08:00", "11:00", "14:00", "17:00", "20:00", "24:00"]],
  ])("every hour, labelled every third, on %s", (_, day, labels) => {
    const marks = hourMarks(localDayStart(day));
    expect(marks).toHaveLength(25);
    expect(marks.map((m) => m.percent)).toEqual(Array.from({ length: 25 }, (_, h) => (h / 24) * 100));
    expect(marks.filter((m) => m.label !== null).map((m) => m.label)).toEqual(labels);
  });
});

describe("clock texts", () => {
  it("are local, two digits each, hours 00 to 23", () => {
    expect(clockText(at("2024-05-01T13:07:09.800Z"))).toBe("09:07:09");
    expect(clockText(localDayStart("2024-05-02"))).toBe("00:00:00");
    expect(clockText(at("2024-05-02T03:59:59Z"))).toBe("23:59:59");
  });

  it("End writes the next local midnight and later as 24:00:00", () => {
    expect(endClockText(nextLocalMidnight("2024-03-10"), "2024-03-10")).toBe("24:00:00");
    expect(endClockText(localDayStart("2024-03-10") + DAY_MS, "2024-03-10")).toBe("24:00:00");
    expect(endClockText(nextLocalMidnight("2024-03-10") - 1000, "2024-03-10")).toBe("23:59:59");
  });

  it.each([
    ["9:30", "2024-05-01T13:30:00Z"],
    [" 09:30:15 ", "2024-05-01T13:30:15Z"],
    ["0:00", "2024-05-01T04:00:00Z"],
    ["23:59:59", "2024-05-02T03:59:59Z"],
  ])("%j reads as a local time of the day", (text, iso) => {
    expect(parseClock("2024-05-01", text)).toBe(at(iso));
  });

  it.each(["24:00", "24:00:00", "9:60", "9:5", "9:30:60", "123:00", "9.30", "nine thirty", "", "9:30:1"])(
    "%j is malformed for Start",
    (text) => {
      expect(parseClock("2024-05-01", text)).toBeNull();
    },
  );

  it("End alone takes 24:00 as the next local midnight, and nothing past it", () => {
    expect(parseClock("2024-03-10", "24:00:00", true)).toBe(nextLocalMidnight("2024-03-10"));
    expect(parseClock("2024-03-10", "24:00", true)).toBe(nextLocalMidnight("2024-03-10"));
    expect(parseClock("2024-03-10", "24:00:01", true)).toBeNull();
    expect(parseClock("2024-03-10", "24:30", true)).toBeNull();
    expect(parseClock("2024-03-10", "9:30", true)).toBe(at("2024-03-10T13:30:00Z"));
  });
});
