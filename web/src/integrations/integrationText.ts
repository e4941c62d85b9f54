// What a platform card says, derived from one sidecar status record.

import type { InstallOutcome, IntegrationTestResult, SidecarStatus } from "../bridge/types";

export type IntegrationState = "verified" | "connected" | "not-connected" | "not-set-up" | "missing";

export const PILL_TEXT: Record<IntegrationState, string> = {
  verified: "Verified",
  connected: "Connected",
  "not-connected": "Not connected",
  "not-set-up": "Not set up",
  missing: "Sidecar missing",
};

type Status = Pick<
  SidecarStatus,
  | "state"
  | "label"
  | "installed"
  | "latest"
  | "downloaded"
  | "needs_update"
  | "live"
  | "ingest_seen"
  | "test_passed"
  | "heartbeats"
  | "last_seen"
  | "beta"
>;

export function integrationState(s: Pick<Status, "state" | "installed" | "downloaded" | "live" | "ingest_seen" | "test_passed">): IntegrationState {
  if (s.state === "missing") return "missing";
  if (s.installed !== null || s.downloaded !== null || s.live) {
    if (s.live && (s.ingest_seen || s.test_passed)) return "verified";
    if (s.live) return "connected";
    return "not-connected";
  }
  return "not-set-up";
}

/** A sidecar known to report in has gone quiet while recording. */
export function isAlarm(s: Status, recording: boolean): boolean {
  return integrationState(s) === "not-connected" && recording && s.heartbeats;
}

/** A beta platform for which no sidecar is published yet. */
export function isBetaPlaceholder(s: Status): boolean {
  return s.beta && integrationState(s) === "not-set-up" && s.state === "not-published";
}

export function lastVerifiedText(instant: string, now: Date = new Date()): string {
  const at = new Date(instant);
  if (Number.isNaN(at.getTime())) return "earlier";
  const time = at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const today =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  if (today) return `${time} today`;
  return `${at.toLocaleDateString(undefined, { weekday: "short" })} ${time}`;
}

export function integrationStatusText(s: Status, recording: boolean, now: Date = new Date()): string {
  if (isBetaPlaceholder(s)) return `The ${s.label} connector is in beta — coming soon.`;
  switch (integrationState(s)) {
    case "not-set-up":
      return `Install the connector to record trades from ${s.label}.`;
    case "missing":
      return `Sidecar file missing — a ${s.label} update or reinstall may have removed it`;
    case "verified":
      if (s.ingest_seen) return s.installed !== null ? `Recording trades · sidecar ${s.installed}` : "Recording trades";
      return "Connection test passed — trades will record";
    case "connected":
      return s.installed !== null ? `Connected · sidecar ${s.installed}` : "Connected";
    case "not-connected":
      if (recording && s.heartbeats) return `Not hearing ${s.label}`;
      if (s.last_seen) return `Last verified ${lastVerifiedText(s.last_seen, now)}`;
      return "Not connected yet";
  }
}

export function sidecarVersionText(s: Status): string {
  const installed = s.installed ?? "";
  if (s.state === "stale" && s.downloaded !== null && !s.needs_update) {
    return `${s.downloaded} downloaded · restart your platform`;
  }
  switch (s.state) {
    case "up-to-date":
      return `${installed} · up to date`;
    case "stale":
      return `${installed} installed · ${s.latest ?? ""} available`;
    case "newer":
      return `${installed} installed · ahead of published`;
    case "unknown":
      return s.latest !== null ? `${s.latest} available` : "not detected yet";
    case "offline":
      return s.installed !== null ? `installed ${s.installed}` : "not detected yet";
    case "not-published":
      return s.installed !== null ? `${s.installed} installed · not published yet` : "not published yet";
    case "missing":
      return `${installed} installed · file not found`;
  }
}

export function restartHint(label: string): string {
  if (label === "Sierra Chart") return "restart Sierra Chart, then add the Velto study to your chart";
  if (label === "NinjaTrader") return "restart NinjaTrader";
  if (label === "MotiveWave") return "restart MotiveWave, then enable the Velto study";
  return `restart ${label}`;
}

export function installOutcomeText(o: InstallOutcome, label: string): string {
  switch (o.outcome) {
    case "installed": {
      let text = `Installed ${o.version} to ${o.paths.join(", ")} — ${restartHint(label)}.`;
      if (o.locked.length > 0) {
        text += ` One copy is still in use (${o.locked.join(", ")}) — close ${label} to update it.`;
      }
      return text;
    }
    case "locked":
      return `Close ${label} and try again — it's holding the current file open (${o.path}).`;
    case "not_detected":
      return `Couldn't find a standard ${label} install. The file is downloaded — drop it into place yourself (we've opened its folder).`;
    case "download_failed":
      return `Couldn't download the connector — ${o.detail}`;
  }
}

export function testResultText(r: IntegrationTestResult, label: string): string {
  switch (r.result) {
    case "pass": {
      const sidecar = r.version !== null ? ` (sidecar ${r.version})` : "";
      return `Working — ${label} sent a test fill for ${r.account} (${r.instrument})${sidecar} in ${r.latency_ms} ms. Trades from this account will record.`;
    }
    case "filtered":
      return `${label} answered, but its Account Filter is set to "${r.account_filter}" and nothing came through. Clear it, or set it to the account you actually trade.`;
    case "rejected":
      return `${label} sent a test fill, but Velto refused it (${r.reason}). Update the ${label} sidecar — an out-of-date one can send fills Velto no longer accepts.`;
    case "picked_up_silent":
      return `${label} answered but no fill arrived. Check the Velto study is still enabled on your chart.`;
    case "no_response":
      return `No answer from ${label}. Check it is running, and that its Velto sidecar is installed and up to date.`;
  }
}

export function testNeedsUpdateText(installed: string | null): string {
  return installed !== null ? `Testing needs a sidecar update — you have ${installed}` : "Testing needs a sidecar update";
}
