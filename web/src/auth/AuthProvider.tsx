// The session as the page knows it. The service's client keeps the session in the credential
// store; this provider tells the core about every change and signs out a user who has not
// used Velto for 14 days. A build without a sign-in service counts as signed in for local use
// with no account: every view works, and the account actions fail with SIGN_IN_NOT_CONFIGURED.

import { type ReactNode, createContext, useContext, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { direct } from "../bridge/direct";
import { shell } from "../bridge/shell";
import { type SignInClient, type SignInSession, pageSignInClient } from "./signInClient";
import { waitForCode } from "./waitForCode";

export type AuthStatus = "loading" | "authed" | "anon";

export type AuthSession = SignInSession;

export interface AuthApi {
  status: AuthStatus;
  session: AuthSession | null;
  /** False in a build without a sign-in service: nobody can sign in, and the page is used locally. */
  configured: boolean;
  signInWithGoogle: (cancel?: AbortSignal) => Promise<void>;
  sendEmailCode: (email: string) => Promise<void>;
  verifyEmailCode: (email: string, code: string) => Promise<void>;
  signOut: () => Promise<void>;
}

export const SIGN_IN_NOT_CONFIGURED = "Sign-in isn't configured in this build.";
export const LAST_ACTIVE_KEY = "velto.auth.lastActiveAt";
export const INACTIVITY_LIMIT_MS = 336 * 3_600_000;

const AuthContext = createContext<AuthApi | null>(null);

function readLastActive(): number {
  const n = Number(localStorage.getItem(LAST_ACTIVE_KEY) ?? "");
  return Number.isFinite(n) ? n : 0;
}

function markActive(session: AuthSession | null) {
  if (session) localStorage.setItem(LAST_ACTIVE_KEY, String(Date.now()));
  else localStorage.removeItem(LAST_ACTIVE_KEY);
}

/** The core hears every change; a failure is ignored, since the next change tells it again. */
function tellCore(session: AuthSession | null) {
  direct.telemetrySetUser(session?.user.id ?? null).catch(() => {});
  bridge.tradovateSetVeltoToken(session?.access_token ?? null).catch(() => {});
}

async function check<T>(answer: Promise<{ data?: T; error: { message: string } | null }>): Promise<T | undefined> {
  const { data, error } = await answer;
  if (error) throw new Error(error.message);
  return data;
}

function signedInApi(client: SignInClient) {
  return {
    sendEmailCode: async (email: string) => {
      await check(client.signInWithOtp({ email }));
    },
    verifyEmailCode: async (email: string, code: string) => {
      await check(client.verifyOtp({ email, token: code.trim(), type: "email" }));
    },
    signInWithGoogle: async (cancel?: AbortSignal) => {
      const { port, state } = await direct.startLoopback();
      const redirectTo = `http://127.0.0.1:${port}/auth/callback?state=${encodeURIComponent(state)}`;
      const data = await check(
        client.signInWithOAuth({ provider: "google", options: { redirectTo, skipBrowserRedirect: true } }),
      );
      if (!data?.url) throw new Error("No provider URL returned");
      // Listening before the browser opens: a browser that is already signed in can reach the
      // loopback before the opener answers, and an event nobody listens to is gone for good.
      const ended = new AbortController();
      const onCancel = () => ended.abort();
      if (cancel?.aborted) ended.abort();
      else cancel?.addEventListener("abort", onCancel);
      try {
        const code = waitForCode(state, ended.signal);
        // Settled below; a cancel while the opener is still busy must not count as unhandled.
        code.catch(() => {});
        try {
          await shell.openUrl(data.url);
        } catch (e) {
          ended.abort();
          throw e;
        }
        await check(client.exchangeCodeForSession(await code));
      } finally {
        cancel?.removeEventListener("abort", onCancel);
      }
    },
    signOut: async () => {
      const { error } = await client.signOut();
      if (error) throw new Error(error.message);
    },
  };
}

const notConfigured = () => Promise.reject(new Error(SIGN_IN_NOT_CONFIGURED));

export interface AuthProviderProps {
  children: ReactNode;
  /** The service's client; the page's own by default, null for a build without a service. */
  client?: SignInClient | null;
}

export function AuthProvider({ children, client }: AuthProviderProps) {
  const [theClient] = useState(() => (client === undefined ? pageSignInClient() : client));
  if (!theClient) return <LocalAuthProvider>{children}</LocalAuthProvider>;
  return <ServiceAuthProvider client={theClient}>{children}</ServiceAuthProvider>;
}

function LocalAuthProvider({ children }: { children: ReactNode }) {
  const api = useMemo<AuthApi>(
    () => ({
      status: "authed",
      session: null,
      configured: false,
      signInWithGoogle: notConfigured,
      sendEmailCode: notConfigured,
      verifyEmailCode: notConfigured,
      signOut: () => Promise.resolve(),
    }),
    [],
  );
  return <AuthContext.Provider value={api}>{children}</AuthContext.Provider>;
}

function ServiceAuthProvider({ client, children }: { client: SignInClient; children: ReactNode }) {
  const [status, setStatus] = useState<AuthStatus>("loading");
  const [session, setSession] = useState<AuthSession | null>(null);
  // The status follows session changes only once the stored session has been read.
  const started = useRef(false);
  // A stale stored session is on its way out: a late report of it must not open the app.
  const expiring = useRef(false);

  useEffect(() => {
    let ended = false;
    // Read before anything of this start can write it: the client reports the stored session
    // as a change while it is being read.
    const lastActive = readLastActive();

    const { data } = client.onAuthStateChange((event, next) => {
      if (ended) return;
      setSession(next);
      if (!next) expiring.current = false;
      if (started.current && !expiring.current) setStatus(next ? "authed" : "anon");
      markActive(next);
      tellCore(next);
      if (event === "SIGNED_IN") {
        bridge.track("login_completed", { method: next?.user.app_metadata?.provider ?? "unknown" });
      } else if (event === "SIGNED_OUT") {
        bridge.track("logout");
      }
    });

    const signOutStale = async () => {
      try {
        const { error } = await client.signOut();
        if (error) throw new Error(error.message);
      } catch (e) {
        console.error("auth: signOut failed", e);
        expiring.current = false;
        // Without the sign-out's change the page would stay on the splash for good.
        if (!ended) {
          setSession(null);
          setStatus("anon");
        }
      }
    };

    const start = async () => {
      let stored: AuthSession | null;
      try {
        const { data: read, error } = await client.getSession();
        if (error) throw new Error(error.message);
        stored = read.session;
      } catch (e) {
        if (ended) return;
        console.error("auth: getSession failed; showing login", e);
        started.current = true;
        setStatus("anon");
        return;
      }
      if (ended) return;
      started.current = true;
      if (stored && lastActive !== 0 && Date.now() - lastActive > INACTIVITY_LIMIT_MS) {
        expiring.current = true;
        await signOutStale();
        return;
      }
      markActive(stored);
      setSession(stored);
      setStatus(stored ? "authed" : "anon");
      tellCore(stored);
    };
    void start();

    return () => {
      ended = true;
      data.subscription.unsubscribe();
    };
  }, [client]);

  const actions = useMemo(() => signedInApi(client), [client]);
  const api = useMemo<AuthApi>(
    () => ({ status, session, configured: true, ...actions }),
    [status, session, actions],
  );
  return <AuthContext.Provider value={api}>{children}</AuthContext.Provider>;
}

/** A fixed sign-in state, for views tested without the service. */
export function StaticAuthProvider({ value, children }: { value: Partial<AuthApi>; children: ReactNode }) {
  const api: AuthApi = {
    status: "authed",
    session: null,
    configured: true,
    signInWithGoogle: notConfigured,
    sendEmailCode: notConfigured,
    verifyEmailCode: notConfigured,
    signOut: () => Promise.resolve(),
    ...value,
  };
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
