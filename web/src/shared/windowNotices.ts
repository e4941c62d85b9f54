// Notices between views, as window events without payload.

export const INTEGRATIONS_TAB_REQUESTED = "vx:integrations-tab-requested";
export const SIDECAR_STATUS_CHANGED = "vx:sidecar-status-changed";
export const TELEMETRY_NOTICE_ACKED = "vx:telemetry-notice-acked";

/** Asks the page frame to show the Integrations tab. */
export function requestIntegrationsTab(): void {
  window.dispatchEvent(new Event(INTEGRATIONS_TAB_REQUESTED));
}
