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

/** Where the program's own view loads clip files from ("http://127.0.0.1:{port}/{token}/"); empty
 * outside it. */
export function readMediaBase(win: Window = window): string {
  const raw = win.__VELTO_BUILD__;
  return raw !== null && typeof raw === "object" ? text((raw as Record<string, unknown>).mediaBase) : "";
}

/** Whether this build can sign in at all; without a service the page is used locally. */
export function signInConfigured(settings: BuildSettings): boolean {
  return settings.authUrl !== "" && settings.authKey !== "";
}
