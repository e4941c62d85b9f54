import { SIDECAR_STATUS_CHANGED } from "../shared/windowNotices";

/** Tells the navigation bar's sidecar pill that an install answered, so it reads the status again. */
export function notifySidecarStatusChanged(): void {
  window.dispatchEvent(new Event(SIDECAR_STATUS_CHANGED));
}
