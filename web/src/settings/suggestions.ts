// Feature suggestions go to the sign-in service's "feature_suggestions" table through its data
// interface (PostgREST), as the signed-in user when there is a session.

import { SIGN_IN_NOT_CONFIGURED } from "../auth/AuthProvider";
import { type BuildSettings, readBuildSettings, signInConfigured } from "../build/buildSettings";

export type SuggestionCategory = "recording" | "review" | "ui" | "other";

export const SUGGESTION_CATEGORIES: [SuggestionCategory, string][] = [
  ["recording", "Recording"],
  ["review", "Review"],
  ["ui", "UI"],
  ["other", "Other"],
];

export const SUGGESTION_MAX = 4000;

export interface SuggestionRow {
  category: SuggestionCategory;
  message: string;
  email: string | null;
  app_version: string | null;
}

export type InsertSuggestion = (row: SuggestionRow, accessToken: string | null) => Promise<void>;

/** Inserts one row; a refused insert fails with the service's `message`. */
export function createSuggestionInsert(
  build: () => BuildSettings = () => readBuildSettings(),
  fetchFn: typeof fetch = (...args) => fetch(...args),
): InsertSuggestion {
  return async (row, accessToken) => {
    const settings = build();
    if (!signInConfigured(settings)) throw new Error(SIGN_IN_NOT_CONFIGURED);
    const url = `${settings.authUrl.replace(/\/+$/, "")}/rest/v1/feature_suggestions`;
    const res = await fetchFn(url, {
      method: "POST",
      headers: {
        apikey: settings.authKey,
        Authorization: `Bearer ${accessToken ?? settings.authKey}`,
        "Content-Type": "application/json",
        Prefer: "return=minimal",
      },
      body: JSON.stringify(row),
    });
    if (res.ok) return;
    let message = `${res.status} ${res.statusText}`.trim();
    try {
      const body = (await res.json()) as { message?: unknown };
      if (typeof body.message === "string" && body.message !== "") message = body.message;
    } catch {
      // A body that is not JSON keeps the status text.
    }
    throw new Error(message);
  };
}

export const insertSuggestion: InsertSuggestion = createSuggestionInsert();
