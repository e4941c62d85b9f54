import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import { BrandLockup } from "../shared/BrandLockup";
import { UpdateControl } from "../update/UpdateControl";
import { useAuth } from "./AuthProvider";
import { errorText } from "./errorText";
import { SignInCancelledError } from "./waitForCode";
import "./auth.css";

export const RESEND_SECONDS = 60;
export const INVALID_EMAIL = "Enter a valid email address.";
export const INCOMPLETE_CODE = "Enter the full code from your email.";

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const CODE_RE = /^\d{6,10}$/;

export const isValidEmail = (text: string) => EMAIL_RE.test(text);
export const isValidCode = (text: string) => CODE_RE.test(text.trim());
/** What the code field keeps of typed text: digits only, at most ten. */
export const codeDigits = (text: string) => text.replace(/\D/g, "").slice(0, 10);

type Busy = "email" | "code" | "google" | null;
type Look = "idle" | "busy" | "sent" | "error";

function TapeWindow({ look }: { look: Look }) {
  return (
    <div className={`tape-window tape-window--${look}`} aria-hidden="true" data-look={look}>
      <span className="tape-reel" />
      <span className="tape-light" />
      <span className="tape-reel" />
    </div>
  );
}

/** Shown while nobody is signed in: an e-mail code, or Google in the system browser. */
export function SignInScreen() {
  const auth = useAuth();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const running = useRef<AbortController | null>(null);
  // Read by handlers that may run twice before a render (Enter and a click).
  const busyNow = useRef<Busy>(null);

  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const t = setInterval(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(t);
  }, [counting]);

  const begin = (kind: Exclude<Busy, null>) => {
    busyNow.current = kind;
    setBusy(kind);
    setError(null);
  };
  const finish = () => {
    busyNow.current = null;
    setBusy(null);
  };

  const send = async () => {
    if (busyNow.current) return;
    setError(null);
    if (!isValidEmail(email)) {
      setError(INVALID_EMAIL);
      return;
    }
    begin("email");
    try {
      await auth.sendEmailCode(email);
      setSent(true);
      setCode("");
      setCountdown(RESEND_SECONDS);
    } catch (e) {
      setError(errorText(e));
    }
    finish();
  };

  const verify = async () => {
    if (busyNow.current) return;
    setError(null);
    if (!isValidCode(code)) {
      setError(INCOMPLETE_CODE);
      return;
    }
    begin("code");
    try {
      await auth.verifyEmailCode(email, code);
    } catch (e) {
      setError(errorText(e));
    }
    finish();
  };

  const google = async () => {
    if (busyNow.current) return;
    begin("google");
    const attempt = new AbortController();
    running.current = attempt;
    try {
      await auth.signInWithGoogle(attempt.signal);
    } catch (e) {
      if (!(e instanceof SignInCancelledError)) setError(errorText(e));
    }
    if (running.current === attempt) running.current = null;
    finish();
  };

  const differentEmail = () => {
    setSent(false);
    finish();
    setError(null);
    setEmail("");
    setCode("");
    setCountdown(0);
  };

  const onEmailKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void send();
  };
  const onCodeKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void verify();
  };

  const look: Look = error ? "error" : sent ? "sent" : busy ? "busy" : "idle";

  return (
    <div className="sign-in-backdrop">
      <div className="sign-in-card">
        <TapeWindow look={look} />
        <BrandLockup className="sign-in-brand" />
        <p className="sign-in-tagline">Sign in to keep the tape rolling.</p>

        {!sent ? (
          <div className="sign-in-form">
            <label className="sign-in-field">
              <span>Email</span>
              <input
                type="email"
                autoComplete="email"
                placeholder="you@example.com"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                onKeyDown={onEmailKey}
              />
            </label>
            <button type="button" className="btn btn--primary sign-in-main" disabled={busy !== null} onClick={() => void send()}>
              {busy === "email" ? "Sending…" : "▶ Send sign-in code"}
            </button>
            <div className="sign-in-divider">
              <span>or</span>
            </div>
            <button type="button" className="btn sign-in-google" disabled={busy !== null} onClick={() => void google()}>
              <span className="sign-in-g" aria-hidden="true">
                G
              </span>
              {busy === "google" ? "Waiting for browser…" : "Continue with Google"}
            </button>
            {busy === "google" && (
              <button type="button" className="btn btn--quiet btn--small" onClick={() => running.current?.abort()}>
                Cancel
              </button>
            )}
          </div>
        ) : (
          <div className="sign-in-form">
            <p className="sign-in-note">
              We emailed a sign-in code to <strong>{email}</strong>. Enter it below.
            </p>
            <label className="sign-in-field">
              <span>Sign-in code</span>
              <input
                type="text"
                inputMode="numeric"
                autoComplete="one-time-code"
                maxLength={10}
                autoFocus
                value={code}
                onChange={(e) => setCode(codeDigits(e.target.value))}
                onKeyDown={onCodeKey}
              />
            </label>
            <button type="button" className="btn btn--primary sign-in-main" disabled={busy !== null} onClick={() => void verify()}>
              {busy === "code" ? "Verifying…" : "Verify"}
            </button>
            <div className="sign-in-row">
              <button
                type="button"
                className="btn btn--quiet btn--small"
                disabled={busy !== null || countdown > 0}
                onClick={() => void send()}
              >
                {countdown > 0 ? `Resend in ${countdown}s` : "Resend code"}
              </button>
              <button type="button" className="btn btn--quiet btn--small" onClick={differentEmail}>
                ⏏ Use a different email
              </button>
            </div>
          </div>
        )}

        {error && (
          <p className="sign-in-error" role="alert">
            {error}
          </p>
        )}
        <div className="sign-in-foot">
          <UpdateControl variant="button" />
        </div>
      </div>
    </div>
  );
}
