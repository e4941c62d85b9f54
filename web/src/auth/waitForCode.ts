// Waiting for the browser to come back to the core's loopback listener with the sign-in code.

import { type Unlisten, coreEvents } from "../bridge/events";
import type { OauthCallback } from "../bridge/types";

export const LOOPBACK_WAIT_MS = 600_000;
export const SIGN_IN_TIMED_OUT = "Sign-in timed out";
export const NO_AUTHORIZATION_CODE = "No authorization code returned";

/** A Google sign-in that the user cancelled. */
export class SignInCancelledError extends Error {
  constructor() {
    super("Sign-in cancelled");
    this.name = "SignInCancelledError";
  }
}

export type ListenCallback = (handler: (payload: Partial<OauthCallback>) => void) => Promise<Unlisten>;

const listenCallback: ListenCallback = (handler) =>
  coreEvents.listen<Partial<OauthCallback>>("oauth-callback", (e) => handler(e.payload ?? {}));

/** Resolves with the code of the callback that carries `state`, or fails on error, timeout or cancel. */
export function waitForCode(
  state: string,
  signal: AbortSignal | undefined,
  limitMs = LOOPBACK_WAIT_MS,
  listen: ListenCallback = listenCallback,
): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    if (signal?.aborted) {
      reject(new SignInCancelledError());
      return;
    }
    let ended = false;
    let unlisten: Unlisten | null = null;
    const onAbort = () => end(() => reject(new SignInCancelledError()));
    const timer = setTimeout(() => end(() => reject(new Error(SIGN_IN_TIMED_OUT))), limitMs);

    function end(settle: () => void) {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      unlisten?.();
      unlisten = null;
      settle();
    }

    signal?.addEventListener("abort", onAbort);

    listen((payload) => {
      if (ended) return;
      if (payload.state !== state && !payload.error) return;
      if (payload.error) {
        const text = payload.errorDescription || payload.error;
        end(() => reject(new Error(text)));
      } else if (payload.code) {
        const code = payload.code;
        end(() => resolve(code));
      } else {
        end(() => reject(new Error(NO_AUTHORIZATION_CODE)));
      }
    }).then(
      (u) => {
        if (ended) u();
        else unlisten = u;
      },
      (e: unknown) => end(() => reject(e)),
    );
  });
}
