// Settings of the program build that the page needs, served by the program as the script
// "/velto-build.js" (window.__VELTO_BUILD__), so one page bundle serves every build.

export interface BuildSettings {
  /** The hosted sign-in service's address; empty when this build has none. */
  authUrl: string;
  /** The sign-in service's publishable client key. */
  authKey: string;
  /** The product web site's address (guide links). */
  siteUrl: string;
}

declare global {
  interface Window {
    __VELTO_BUILD__?: unknown;
  }
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function readBuildSettings(win: Window = window): BuildSettings {
  const raw = win.__VELTO_BUILD__;
  const r = raw !== null && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  return { authUrl: text(r.authUrl), authKey: text(r.authKey), siteUrl: text(r.siteUrl) };
}

/** Whether this build can sign in at all; without a service the page is used locally. */
export function signInConfigured(settings: BuildSettings): boolean {
  return settings.authUrl !== "" && settings.authKey !== "";
}
