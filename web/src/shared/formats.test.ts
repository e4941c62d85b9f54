// @vitest-environment node
import { describe, expect, it } from "vitest";
import { formatDuration, formatElapsed, formatShortDate, formatSize, formatTimeOfDay } from "./formats";

describe("formatDuration and formatElapsed", () => {
  it.each([
    [0, "0:00", "00:00"],
    [42, "0:42", "00:42"],
    [59, "0:59", "00:59"],
    [60, "1:00", "01:00"],
    [309, "5:09", "05:09"],
    [3599, "59:59", "59:59"],
    [3600, "1:00:00", "1:00:00"],
    [3909, "1:05:09", "1:05:09"],
    [36000 + 61, "10:01:01", "10:01:01"],
  ])("%d s", (secs, duration, elapsed) => {
    expect(formatDuration(secs)).toBe(duration);
    expect(formatElapsed(secs)).toBe(elapsed);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 MB"],
    [524_288, "1 MB"],
    [524_287, "0 MB"],
    [536_870_912, "512 MB"],
    [524_288_000, "500 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [1_610_612_736, "1.5 GB"],
    [214_748_364_800, "200.0 GB"],
  ])("%d bytes", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("dates in the user's locale", () => {
  // The test run pins en-US and America/New_York (src/test/setup.ts).
  it("writes the local time of day with seconds and the short date", () => {
    expect(formatTimeOfDay("2025-03-14T13:05:09Z")).toBe("09:05:09 AM");
    expect(formatShortDate("2025-03-14T13:05:09Z")).toBe("Mar 14");
    // Local midnight in New York is still the previous day in UTC terms.
    expect(formatShortDate("2025-03-15T03:30:00Z")).toBe("Mar 14");
  });
});
