// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SidecarStatus } from "../bridge/types";
import {
  type Alert,
  INITIAL_RECORDING,
  type RecordingState,
  badgeAlert,
  bannerAlert,
  endRecording,
  failedStartKind,
  keepTradeCapture,
  markActive,
  mayBeConnected,
  openAlert,
  resumeText,
  severityOf,
  statusOf,
  tradovateReady,
} from "./recordingState";

const a = (kind: string, detail = `${kind} detail`): Alert => ({ kind, detail });
const state = (changes: Partial<RecordingState>): RecordingState => ({ ...INITIAL_RECORDING, ...changes });
const monitor = { id: "monitor-1", label: "DP-1", kind: "monitor" as const };

describe("status and severity", () => {
  it.each([
    ["idle", {}, "idle"],
    ["armed", { selectedSources: [monitor] }, "armed"],
    ["recording", { active: true, selectedSources: [monitor] }, "recording"],
    ["a warning while recording", { active: true, alerts: [a("disk-low")] }, "degraded"],
    ["a failed start", { startFailed: true, alerts: [a("source-lost")], selectedSources: [monitor] }, "degraded"],
    ["trade capture down while idle", { alerts: [a("trade-capture-down")] }, "degraded"],
    ["no encoder while idle", { alerts: [a("no-hw-encoder")] }, "degraded"],
    ["permission lost while idle", { alerts: [a("screen-permission-lost")] }, "degraded"],
    ["a disk warning left over while idle", { alerts: [a("disk-low")], selectedSources: [monitor] }, "armed"],
    ["a failed start whose alert was cleared", { startFailed: true }, "idle"],
  ] as const)("%s", (_, changes, status) => {
    expect(statusOf(state(changes as Partial<RecordingState>))).toBe(status);
  });

  it("is critical with any of the five critical kinds, else a warning", () => {
    expect(severityOf([a("disk-low")])).toBe("warn");
    expect(severityOf([a("disk-low"), a("source-lost")])).toBe("crit");
    for (const kind of ["source-stalled", "no-hw-encoder", "trade-capture-down", "screen-permission-lost"])
      expect(severityOf([a("audio-unavailable"), a(kind)])).toBe("crit");
    expect(severityOf([a("source-minimized"), a("user-stopped-capture"), a("audio-unavailable")])).toBe("warn");
  });
});

describe("alerts", () => {
  it("a later warning of one kind replaces its detail in its place", () => {
    const list = openAlert(openAlert(openAlert([], "disk-low", "1 GB"), "source-lost", "DP-1"), "disk-low", "500 MB");
    expect(list).toEqual([a("disk-low", "500 MB"), a("source-lost", "DP-1")]);
  });

  it("every reduction keeps an open trade-capture warning with its detail", () => {
    const alerts = [a("disk-low"), a("trade-capture-down", "port 8765 taken"), a("source-lost")];
    expect(keepTradeCapture(alerts)).toEqual([a("trade-capture-down", "port 8765 taken")]);
    const ended = endRecording(
      state({ active: true, startedAt: 5, elapsedSecs: 9, alerts, sourceStatus: { "monitor-1": "lost" }, startFailed: true }),
    );
    expect(ended).toMatchObject({
      active: false,
      startedAt: null,
      elapsedSecs: 0,
      alerts: [a("trade-capture-down", "port 8765 taken")],
      sourceStatus: {},
      startFailed: false,
    });
    expect(keepTradeCapture([a("disk-low")])).toEqual([]);
  });

  it("the badge names a lost source or missing encoder first; the banner also a lost permission", () => {
    const alerts = [a("disk-low"), a("screen-permission-lost"), a("source-lost")];
    expect(badgeAlert(alerts)?.kind).toBe("source-lost");
    expect(bannerAlert(alerts)?.kind).toBe("screen-permission-lost");
    const behindDisk = [a("disk-low"), a("screen-permission-lost")];
    expect(badgeAlert(behindDisk)?.kind).toBe("disk-low");
    expect(bannerAlert(behindDisk)?.kind).toBe("screen-permission-lost");
    expect(badgeAlert([])).toBeUndefined();
  });
});

describe("marking active", () => {
  it("a start the page did not know counts from now; the same answer again changes nothing", () => {
    const on = markActive(INITIAL_RECORDING, true, 1000);
    expect(on).toMatchObject({ active: true, startedAt: 1000 });
    expect(markActive(on, true, 9000)).toBe(on);
    expect(markActive(on, false, 9000)).toMatchObject({ active: false, startedAt: null, elapsedSecs: 0 });
    expect(markActive(INITIAL_RECORDING, false, 9000)).toBe(INITIAL_RECORDING);
  });
});

describe("the failed start's kind follows the core's rule", () => {
  it.each([
    ["Not enough disk space on D:", "disk-low"],
    ["NOT ENOUGH DISK SPACE", "disk-low"],
    ["H.264 encoder error: out of memory", "no-hw-encoder"],
    ["no h264 support", "no-hw-encoder"],
    ["hardware transform unavailable", "no-hw-encoder"],
    ["MFT: not a valid type", "no-hw-encoder"],
    ["the transform failed", "no-hw-encoder"],
    ["HRESULT 0xC00D6D60", "no-hw-encoder"],
    ["window 123 is gone", "source-lost"],
    ["recording already in progress", "source-lost"],
  ])("%s → %s", (text, kind) => {
    expect(failedStartKind(text)).toBe(kind);
  });
});

describe("platform checks", () => {
  const NOW = Date.parse("2025-03-10T12:00:00Z");
  const sidecar = (changes: Partial<SidecarStatus>) =>
    ({ live: false, heartbeats: false, last_seen: null, installed: null, ...changes }) as SidecarStatus;

  it.each([
    ["live", { live: true, heartbeats: true }, true],
    ["reports health but not live", { heartbeats: true, last_seen: "2025-03-10T11:00:00Z", installed: "1.2" }, false],
    ["seen 6 days ago", { last_seen: "2025-03-04T12:00:01Z" }, true],
    ["seen exactly 7 days ago", { last_seen: "2025-03-03T12:00:00Z", installed: "1.2" }, false],
    ["an unreadable last seen", { last_seen: "yesterday", installed: "1.2" }, false],
    ["never seen, installed", { installed: "1.2.0" }, true],
    ["nothing known", {}, false],
  ] as const)("a sidecar %s → %s", (_, changes, expected) => {
    expect(mayBeConnected(sidecar(changes), NOW)).toBe(expected);
  });

  it("Tradovate is ready only authorised, enabled and with an account", () => {
    const status = { connected: false, authorized: true, error: null, marketData: null };
    const settings = { enabled: true, environment: "demo" as const, accounts: ["DEMO1"] };
    expect(tradovateReady(status, settings)).toBe(true);
    expect(tradovateReady({ ...status, authorized: false }, settings)).toBe(false);
    expect(tradovateReady(status, { ...settings, enabled: false })).toBe(false);
    expect(tradovateReady(status, { ...settings, accounts: [] })).toBe(false);
  });
});

describe("resume text", () => {
  it("the plural follows the total and the skipped labels follow", () => {
    expect(resumeText(2, ["Chart"])).toBe("Resumed 2 of 3 sources — skipped Chart");
    expect(resumeText(1, [])).toBe("Resumed 1 of 1 source");
    expect(resumeText(1, ["DOM", "Chart"])).toBe("Resumed 1 of 3 sources — skipped DOM, Chart");
  });
});
