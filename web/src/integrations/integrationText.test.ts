import { describe, expect, it } from "vitest";
import type { InstallOutcome, IntegrationTestResult, SidecarStatus } from "../bridge/types";
import { makeSidecar } from "../test/coreRecords";
import {
  installOutcomeText,
  integrationState,
  integrationStatusText,
  isAlarm,
  isBetaPlaceholder,
  lastVerifiedText,
  sidecarVersionText,
  testNeedsUpdateText,
  testResultText,
} from "./integrationText";

const sc = (f: Partial<SidecarStatus>) => makeSidecar({ platform: "sierra", label: "Sierra Chart", ...f });

describe("integrationState", () => {
  it.each([
    [{ state: "missing", live: true, ingest_seen: true }, "missing"],
    [{ live: true, ingest_seen: true }, "verified"],
    [{ live: true, test_passed: true }, "verified"],
    [{ live: true }, "connected"],
    [{ installed: "1.2.0" }, "not-connected"],
    [{ downloaded: "1.2.0" }, "not-connected"],
    [{}, "not-set-up"],
  ] as const)("%o is %s", (fields, want) => expect(integrationState(sc(fields))).toBe(want));
});

describe("alarm and beta placeholder", () => {
  it.each([
    [{ installed: "1", heartbeats: true }, true, true],
    [{ installed: "1", heartbeats: true }, false, false],
    [{ installed: "1", heartbeats: false }, true, false],
    [{ installed: "1", heartbeats: true, live: true }, true, false],
  ] as const)("%o while recording %s: alarm %s", (f, rec, want) => expect(isAlarm(sc(f), rec)).toBe(want));

  it("holds only for a beta platform with nothing published and nothing installed", () => {
    expect(isBetaPlaceholder(sc({ beta: true, state: "not-published" }))).toBe(true);
    expect(isBetaPlaceholder(sc({ beta: true, state: "unknown" }))).toBe(false);
    expect(isBetaPlaceholder(sc({ beta: true, state: "not-published", installed: "0.1" }))).toBe(false);
    expect(isBetaPlaceholder(sc({ state: "not-published" }))).toBe(false);
  });
});

describe("integrationStatusText", () => {
  const now = new Date(2026, 2, 11, 15, 0); // a Wednesday, local time
  it.each([
    [{ beta: true, state: "not-published" }, false, "The Sierra Chart connector is in beta — coming soon."],
    [{}, false, "Install the connector to record trades from Sierra Chart."],
    [{ state: "missing" }, false, "Sidecar file missing — a Sierra Chart update or reinstall may have removed it"],
    [{ live: true, ingest_seen: true, installed: "2.1" }, false, "Recording trades · sidecar 2.1"],
    [{ live: true, ingest_seen: true }, false, "Recording trades"],
    [{ live: true, test_passed: true }, false, "Connection test passed — trades will record"],
    [{ live: true, installed: "2.1" }, false, "Connected · sidecar 2.1"],
    [{ live: true }, false, "Connected"],
    [{ installed: "2.1", heartbeats: true, last_seen: "2026-03-11T13:05:00-04:00" }, true, "Not hearing Sierra Chart"],
    [{ installed: "2.1", heartbeats: true, last_seen: "2026-03-11T13:05:00-04:00" }, false, "Last verified 1:05 PM today"],
    [{ installed: "2.1", last_seen: "2026-03-09T09:30:00-04:00" }, false, "Last verified Mon 9:30 AM"],
    [{ installed: "2.1", last_seen: "not a date" }, false, "Last verified earlier"],
    [{ installed: "2.1" }, false, "Not connected yet"],
  ] as const)("%o (recording %s)", (f, rec, want) => expect(integrationStatusText(sc(f), rec, now)).toBe(want));

  it("reads an invalid instant as earlier", () => expect(lastVerifiedText("")).toBe("earlier"));
});

describe("sidecarVersionText", () => {
  it.each([
    [{ state: "stale", downloaded: "2.2", installed: "2.1", latest: "2.2" }, "2.2 downloaded · restart your platform"],
    [{ state: "up-to-date", installed: "2.2" }, "2.2 · up to date"],
    [{ state: "stale", installed: "2.1", latest: "2.2", needs_update: true, downloaded: "2.2" }, "2.1 installed · 2.2 available"],
    [{ state: "stale", installed: "2.1", latest: "2.2", needs_update: true }, "2.1 installed · 2.2 available"],
    [{ state: "newer", installed: "2.3" }, "2.3 installed · ahead of published"],
    [{ state: "unknown", latest: "2.2" }, "2.2 available"],
    [{ state: "unknown" }, "not detected yet"],
    [{ state: "offline", installed: "2.1" }, "installed 2.1"],
    [{ state: "offline" }, "not detected yet"],
    [{ state: "not-published", installed: "0.9" }, "0.9 installed · not published yet"],
    [{ state: "not-published" }, "not published yet"],
    [{ state: "missing", installed: "2.1" }, "2.1 installed · file not found"],
  ] as const)("%o", (f, want) => expect(sidecarVersionText(sc(f))).toBe(want));
});

describe("installOutcomeText", () => {
  it.each([
    [
      { outcome: "installed", version: "2.2", paths: ["/a/ACS_Source", "/b/ACS_Source"], locked: [] },
      "Sierra Chart",
      "Installed 2.2 to /a/ACS_Source, /b/ACS_Source — restart Sierra Chart, then add the Velto study to your chart.",
    ],
    [
      { outcome: "installed", version: "2.2", paths: ["/a"], locked: ["/b/x.dll", "/c/x.dll"] },
      "NinjaTrader",
      "Installed 2.2 to /a — restart NinjaTrader. One copy is still in use (/b/x.dll, /c/x.dll) — close NinjaTrader to update it.",
    ],
    [
      { outcome: "installed", version: "1", paths: ["/m"], locked: [] },
      "MotiveWave",
      "Installed 1 to /m — restart MotiveWave, then enable the Velto study.",
    ],
    [{ outcome: "installed", version: "1", paths: ["/q"], locked: [] }, "Quantower", "Installed 1 to /q — restart Quantower."],
    [
      { outcome: "locked", path: "/a/x.dll" },
      "ATAS X",
      "Close ATAS X and try again — it's holding the current file open (/a/x.dll).",
    ],
    [
      { outcome: "not_detected", staged_path: "/s" },
      "Quantower",
      "Couldn't find a standard Quantower install. The file is downloaded — drop it into place yourself (we've opened its folder).",
    ],
    [{ outcome: "download_failed", detail: "timed out" }, "Quantower", "Couldn't download the connector — timed out"],
  ] as [InstallOutcome, string, string][])("%o", (o, label, want) => expect(installOutcomeText(o, label)).toBe(want));
});

describe("testResultText", () => {
  it.each([
    [
      { result: "pass", account: "SIM1", instrument: "ESZ6", version: "2.2", latency_ms: 41 },
      "Working — Sierra Chart sent a test fill for SIM1 (ESZ6) (sidecar 2.2) in 41 ms. Trades from this account will record.",
    ],
    [
      { result: "pass", account: "SIM1", instrument: "ESZ6", version: null, latency_ms: 7 },
      "Working — Sierra Chart sent a test fill for SIM1 (ESZ6) in 7 ms. Trades from this account will record.",
    ],
    [
      { result: "filtered", account_filter: "LIVE2" },
      'Sierra Chart answered, but its Account Filter is set to "LIVE2" and nothing came through. Clear it, or set it to the account you actually trade.',
    ],
    [
      { result: "rejected", reason: "bad side" },
      "Sierra Chart sent a test fill, but Velto refused it (bad side). Update the Sierra Chart sidecar — an out-of-date one can send fills Velto no longer accepts.",
    ],
    [
      { result: "picked_up_silent" },
      "Sierra Chart answered but no fill arrived. Check the Velto study is still enabled on your chart.",
    ],
    [
      { result: "no_response" },
      "No answer from Sierra Chart. Check it is running, and that its Velto sidecar is installed and up to date.",
    ],
  ] as [IntegrationTestResult, string][])("%o", (r, want) => expect(testResultText(r, "Sierra Chart")).toBe(want));

  it("names the installed version when a test needs an update", () => {
    expect(testNeedsUpdateText("1.0")).toBe("Testing needs a sidecar update — you have 1.0");
    expect(testNeedsUpdateText(null)).toBe("Testing needs a sidecar update");
  });
});
