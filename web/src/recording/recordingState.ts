// What the page knows about recording, and everything derived from it. Framework-free: the
// provider holds one `RecordingState` and replaces it through these functions.

import type { SidecarStatus, TradovateSettings, TradovateStatus } from "../bridge/types";
import type { ToastTone } from "../shared/toast";

export type SourceKind = "monitor" | "window";

/** One source the next start records; `missCount` only on a monitor missing at the last look. */
export interface SelectedSource {
  id: string;
  label: string;
  kind: SourceKind;
  missCount?: 1;
}

export interface Alert {
  kind: string;
  detail: string;
}

export type Permission = "granted" | "denied" | "needs-restart";
export type SourceHealth = "reconnecting" | "lost";
export type RecordingStatus = "idle" | "armed" | "recording" | "degraded";
export type Severity = "warn" | "crit";

export interface RecordingState {
  active: boolean;
  selectedSources: SelectedSource[];
  /** In order of first arrival; a later warning of one kind replaces its detail in place. */
  alerts: Alert[];
  sourceStatus: Record<string, SourceHealth>;
  startFailed: boolean;
  busy: boolean;
  permission: Permission;
  elapsedSecs: number;
  /** performance.now() of the start the page knows of. */
  startedAt: number | null;
  stopReason: "user" | null;
}

export const INITIAL_RECORDING: RecordingState = {
  active: false,
  selectedSources: [],
  alerts: [],
  sourceStatus: {},
  startFailed: false,
  busy: false,
  permission: "granted",
  elapsedSecs: 0,
  startedAt: null,
  stopReason: null,
};

export const TRADE_CAPTURE_DOWN = "trade-capture-down";

interface AlertLabel {
  label: string;
  tone: ToastTone;
}

export const ALERT_LABELS: Record<string, AlertLabel> = {
  "disk-low": { label: "Disk low", tone: "warn" },
  "source-lost": { label: "Source lost", tone: "error" },
  "source-stalled": { label: "Source lost", tone: "error" },
  "source-minimized": { label: "Window minimized", tone: "warn" },
  "no-hw-encoder": { label: "No encoder", tone: "error" },
  "trade-capture-down": { label: "Trade capture down", tone: "error" },
  "audio-unavailable": { label: "Audio unavailable", tone: "warn" },
  "screen-permission": { label: "Screen Recording permission needed", tone: "warn" },
  "screen-permission-lost": { label: "Screen Recording permission lost", tone: "error" },
  "user-stopped-capture": { label: "Capture stopped", tone: "warn" },
};

/** The short label of a warning kind; a kind the core does not raise shows as itself. */
export function alertLabel(kind: string): string {
  return ALERT_LABELS[kind]?.label ?? kind;
}

export function alertTone(kind: string): ToastTone {
  return ALERT_LABELS[kind]?.tone ?? "warn";
}

const CRITICAL = new Set(["source-lost", "source-stalled", "no-hw-encoder", "trade-capture-down", "screen-permission-lost"]);
const DEGRADES_IDLE = new Set(["no-hw-encoder", "trade-capture-down", "screen-permission-lost"]);

export function severityOf(alerts: readonly Alert[]): Severity {
  return alerts.some((a) => CRITICAL.has(a.kind)) ? "crit" : "warn";
}

export function statusOf(s: Pick<RecordingState, "alerts" | "active" | "startFailed" | "selectedSources">): RecordingStatus {
  if (s.alerts.length > 0 && (s.active || s.startFailed || s.alerts.some((a) => DEGRADES_IDLE.has(a.kind))))
    return "degraded";
  if (s.active) return "recording";
  if (s.selectedSources.length > 0) return "armed";
  return "idle";
}

/** Every alert dropped except an open "trade-capture-down", which nothing but its own clearing ends. */
export function keepTradeCapture(alerts: readonly Alert[]): Alert[] {
  const kept = alerts.filter((a) => a.kind === TRADE_CAPTURE_DOWN);
  return kept.length === alerts.length ? (alerts as Alert[]) : kept;
}

export function openAlert(alerts: readonly Alert[], kind: string, detail: string): Alert[] {
  const at = alerts.findIndex((a) => a.kind === kind);
  if (at < 0) return [...alerts, { kind, detail }];
  return alerts.map((a, i) => (i === at ? { kind, detail } : a));
}

export function closeAlert(alerts: readonly Alert[], kind: string): Alert[] {
  return alerts.some((a) => a.kind === kind) ? alerts.filter((a) => a.kind !== kind) : (alerts as Alert[]);
}

/** Sets `active`; a start the page did not know of counts from now, a stop forgets it. */
export function markActive(s: RecordingState, active: boolean, now: number): RecordingState {
  if (active) {
    if (s.active && s.startedAt !== null) return s;
    return { ...s, active: true, startedAt: s.startedAt ?? now };
  }
  if (!s.active && s.startedAt === null && s.elapsedSecs === 0) return s;
  return { ...s, active: false, startedAt: null, elapsedSecs: 0 };
}

/** The end of a recording: alerts reduced, sources' health and a failed start forgotten. */
export function endRecording(s: RecordingState): RecordingState {
  return {
    ...markActive(s, false, 0),
    alerts: keepTradeCapture(s.alerts),
    sourceStatus: {},
    startFailed: false,
  };
}

// The core's own rule for the warning a failed start raises, so the page's alert and the
// core's event name one kind.
const ENCODER_WORDS = ["h.264", "h264", "hardware", "encoder", "valid type", "transform", "0xc00d6d60"];

export function failedStartKind(error: string): string {
  const text = error.toLowerCase();
  if (text.includes("disk space")) return "disk-low";
  if (ENCODER_WORDS.some((w) => text.includes(w))) return "no-hw-encoder";
  return "source-lost";
}

const WEEK_MS = 7 * 86_400_000;

/** Whether a sidecar may be delivering trades: live, or seen in the last week, or installed. */
export function mayBeConnected(status: SidecarStatus, now: number): boolean {
  if (status.live) return true;
  if (status.heartbeats) return false;
  if (status.last_seen !== null) {
    const seen = Date.parse(status.last_seen);
    return Number.isFinite(seen) && now - seen < WEEK_MS;
  }
  return status.installed !== null;
}

export function tradovateReady(status: TradovateStatus, settings: TradovateSettings): boolean {
  return status.authorized && settings.enabled && settings.accounts.length > 0;
}

/** "Resumed 2 of 3 sources — skipped Chart": the plural follows the total. */
export function resumeText(resumed: number, skipped: readonly string[]): string {
  const total = resumed + skipped.length;
  const head = `Resumed ${resumed} of ${total} source${total === 1 ? "" : "s"}`;
  return skipped.length > 0 ? `${head} — skipped ${skipped.join(", ")}` : head;
}

/** The alert the badge names: a lost source or a missing encoder first. */
export function badgeAlert(alerts: readonly Alert[]): Alert | undefined {
  return alerts.find((a) => a.kind === "source-lost" || a.kind === "no-hw-encoder") ?? alerts[0];
}

/** The alert the banner names: the badge's rule, with a lost screen permission as well. */
export function bannerAlert(alerts: readonly Alert[]): Alert | undefined {
  return (
    alerts.find((a) => a.kind === "source-lost" || a.kind === "no-hw-encoder" || a.kind === "screen-permission-lost") ??
    alerts[0]
  );
}

export function countText(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
