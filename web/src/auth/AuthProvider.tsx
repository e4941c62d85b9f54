// Sign-in state. Until sign-in through the hosted service is built, the page counts as signed
// in for local use with no account: every view works, and the account actions fail with the
// text a build without a sign-in service shows.

import { type ReactNode, createContext, useContext, useMemo } from "react";

export type AuthStatus = "loading" | "authed" | "anon";

export interface AuthUser {
  id: string;
  email: string | null;
  app_metadata?: { provider?: string };
}

export interface AuthSession {
  access_token: string;
  user: AuthUser;
}

export interface AuthApi {
  status: AuthStatus;
  session: AuthSession | null;
  signInWithGoogle: (cancel?: AbortSignal) => Promise<void>;
  sendEmailCode: (email: string) => Promise<void>;
  verifyEmailCode: (email: string, code: string) => Promise<void>;
  signOut: () => Promise<void>;
}

export const SIGN_IN_NOT_CONFIGURED = "Sign-in isn't configured in this build.";

const AuthContext = createContext<AuthApi | null>(null);

const notConfigured = () => Promise.reject(new Error(SIGN_IN_NOT_CONFIGURED));

export function AuthProvider({ children }: { children: ReactNode }) {
  const api = useMemo<AuthApi>(
    () => ({
      status: "authed",
      session: null,
      signInWithGoogle: notConfigured,
      sendEmailCode: notConfigured,
      verifyEmailCode: notConfigured,
      signOut: () => Promise.resolve(),
    }),
    [],
  );
  return <AuthContext.Provider value={api}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthApi {
  const api = useContext(AuthContext);
  if (!api) throw new Error("useAuth must be used within <AuthProvider>");
  return api;
}

/** The signed-in user's e-mail, or null when nobody is signed in. */
export function useSignedInEmail(): string | null {
  return useAuth().session?.user.email ?? null;
}
