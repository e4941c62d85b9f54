// A stand-in for the sign-in service's client: records calls, lets a test report session
// changes and choose each answer.

import type { SignInClient, SignInSession } from "./signInClient";

type Listener = (event: string, session: SignInSession | null) => void;
type Err = { message: string } | null;

export interface FakeSignInClient extends SignInClient {
  calls: { op: string; args: unknown }[];
  emit: (event: string, session: SignInSession | null) => void;
  listeners: Set<Listener>;
  stored: { session: SignInSession | null; error?: Err; pending?: Promise<void> };
  answers: Partial<Record<"otp" | "verify" | "oauth" | "exchange" | "signOut", () => Promise<Err | void>>>;
  oauthUrl: string | null;
}

export function session(id = "u1", token = "tok-1", provider = "email"): SignInSession {
  return { access_token: token, user: { id, email: `${id}@example.com`, app_metadata: { provider } } };
}

export function fakeSignInClient(): FakeSignInClient {
  const listeners = new Set<Listener>();
  const calls: { op: string; args: unknown }[] = [];
  const fake: FakeSignInClient = {
    calls,
    listeners,
    stored: { session: null },
    answers: {},
    oauthUrl: "https://accounts.example/authorize",
    emit: (event, s) => {
      for (const l of [...listeners]) l(event, s);
    },
    onAuthStateChange: (cb) => {
      listeners.add(cb);
      return { data: { subscription: { unsubscribe: () => listeners.delete(cb) } } };
    },
    getSession: async () => {
      calls.push({ op: "getSession", args: null });
      await fake.stored.pending;
      return { data: { session: fake.stored.session }, error: fake.stored.error ?? null };
    },
    signInWithOtp: async (args) => {
      calls.push({ op: "otp", args });
      const error = (await fake.answers.otp?.()) ?? null;
      return { data: {}, error };
    },
    verifyOtp: async (args) => {
      calls.push({ op: "verify", args });
      const error = (await fake.answers.verify?.()) ?? null;
      return { data: {}, error };
    },
    signInWithOAuth: async (args) => {
      calls.push({ op: "oauth", args });
      const error = (await fake.answers.oauth?.()) ?? null;
      return { data: { url: fake.oauthUrl }, error };
    },
    exchangeCodeForSession: async (code) => {
      calls.push({ op: "exchange", args: code });
      const error = (await fake.answers.exchange?.()) ?? null;
      return { data: {}, error };
    },
    signOut: async () => {
      calls.push({ op: "signOut", args: null });
      const error = (await fake.answers.signOut?.()) ?? null;
      if (!error) fake.emit("SIGNED_OUT", null);
      return { error };
    },
  };
  return fake;
}

/** An answer that fails the way the service does: an error record, not a rejection. */
export const serviceError = (message: string) => () => Promise.resolve({ message });
