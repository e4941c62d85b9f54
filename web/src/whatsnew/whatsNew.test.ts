import { describe, expect, it } from "vitest";
import { RELEASE_NOTES } from "./releaseNotes";
import { compareVersions, planWhatsNew } from "./whatsNew";

describe("compareVersions", () => {
  it.each<[string, string, number]>([
    ["1.10", "1.9", 1],
    ["1.9", "1.10", -1],
    ["0.0.61", "0.0.61.0", 0],
    ["0.0.61", "0.0.61", 0],
    ["0.0.9x", "0.0.9", 0],
    ["0.x.1", "0.0.1", 0],
    ["0.1", "0.0.99", 1],
  ])("%s vs %s", (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
  });
});

describe("planWhatsNew", () => {
  const versions = (last: string, current: string) => {
    const plan = planWhatsNew(last, current, RELEASE_NOTES);
    return plan.kind === "show" ? plan.entries.map((e) => e.version) : plan.kind;
  };
  it.each<[string, string, string | string[]]>([
    ["", "0.0.61", "ack-silent"],
    ["  ", "0.0.61", "ack-silent"],
    ["0.0.60", "0.0.61", ["0.0.61"]],
    ["0.0.55", "0.0.61", ["0.0.61", "0.0.60", "0.0.58", "0.0.57", "0.0.56"]],
    ["0.0.59", "0.0.60", ["0.0.60"]],
    ["0.0.61", "0.0.62", "ack-silent"],
    ["0.0.61", "0.0.61", "none"],
    ["0.0.62", "0.0.61", "none"],
  ])("last %j, running %s", (last, current, expected) => {
    expect(versions(last, current)).toEqual(expected);
  });

  it("sorts entries newest first whatever the list's order", () => {
    const shuffled = [...RELEASE_NOTES].reverse();
    const plan = planWhatsNew("0.0.57", "0.0.61", shuffled);
    expect(plan.kind === "show" && plan.entries.map((e) => e.version)).toEqual(["0.0.61", "0.0.60", "0.0.58"]);
  });
});

describe("RELEASE_NOTES", () => {
  it("is newest first with unique titles in each entry", () => {
    for (let i = 1; i < RELEASE_NOTES.length; i++) {
      expect(compareVersions((RELEASE_NOTES[i - 1] as { version: string }).version, (RELEASE_NOTES[i] as { version: string }).version)).toBe(1);
    }
    for (const entry of RELEASE_NOTES) {
      expect(new Set(entry.items.map((i) => i.title)).size).toBe(entry.items.length);
    }
    expect(RELEASE_NOTES[0]?.items.map((i) => i.title)).toEqual([
      "New: connect Tradovate directly (beta)",
      "Tradovate trades now show Peak/Heat (MAE/MFE)",
      "Recordings on ARM64 devices are no longer green",
      "The nothing-connected warning now counts Tradovate",
    ]);
  });
});
