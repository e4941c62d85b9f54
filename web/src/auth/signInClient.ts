// The hosted sign-in service's client, made once at page load. Its session lives in the
// operating system's credential store through the core, never in the page's own storage.

import { createClient } from "@supabase/supabase-js";
import { direct } from "../bridge/direct";
import { readBuildSettings, signInConfigured } from "../build/buildSettings";

/** A service answer: the data, or the service's error. */
interface Answer<T> {
  data: T;
  error: { message: string } | null;
}

export interface SignInSession {
  access_token: string;
  user: { id: string; email?: string | null; app_metadata?: { provider?: string } };
}

/** The part of the service's client the page uses. */
export interface SignInClient {
  getSession: () => Promise<Answer<{ session: SignInSession | null }>>;
  onAuthStateChange: (callback: (event: string, session: SignInSession | null) => void) => {
    data: { subscription: { unsubscribe: () => void } };
  };
  signInWithOtp: (args: { email: string }) => Promise<Answer<unknown>>;
  verifyOtp: (args: { email: string; token: string; type: "email" }) => Promise<Answer<unknown>>;
  signInWithOAuth: (args: {
    provider: "google";
    options: { redirectTo: string; skipBrowserRedirect: boolean };
  }) => Promise<Answer<{ url: string | null } | null>>;
  exchangeCodeForSession: (code: string) => Promise<Answer<unknown>>;
  signOut: () => Promise<{ error: { message: string } | null }>;
}

/** The client's storage: every key is a credential-store entry of the core. */
type StoreCommands = Pick<typeof direct, "secretGet" | "secretSet" | "secretDelete">;

export function credentialStorage(commands: StoreCommands) {
  return {
    getItem: (key: string) => commands.secretGet(key),
    setItem: async (key: string, value: string) => {
      await commands.secretSet(key, value);
    },
    removeItem: async (key: string) => {
      await commands.secretDelete(key);
    },
  };
}

/** A client for the service at `url`; the stored session's key is "sb-{first host label}-auth-token". */
export function createSignInClient(url: string, key: string, commands: StoreCommands = direct) {
  return createClient(url, key, {
    auth: {
      storage: credentialStorage(commands),
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: false,
      flowType: "pkce",
    },
  });
}

let pageClient: SignInClient | null | undefined;

/** The page's one client, or null when this build has no sign-in service. */
export function pageSignInClient(): SignInClient | null {
  if (pageClient === undefined) {
    const settings = readBuildSettings();
    pageClient = signInConfigured(settings)
      ? (createSignInClient(settings.authUrl, settings.authKey).auth as unknown as SignInClient)
      : null;
  }
  return pageClient;
}
