import { afterEach, describe, expect, it, vi } from "vitest";
import type { OauthCallback } from "../bridge/types";
import { type ListenCallback, LOOPBACK_WAIT_MS, SignInCancelledError, waitForCode } from "./waitForCode";

/** A callback subscription the test drives; `settle` completes the subscription itself. */
function channel(immediate = true) {
  let handler: ((p: Partial<OauthCallback>) => void) | null = null;
  const unlisten = vi.fn();
  let settle!: (ok: boolean, err?: unknown) => void;
  const listen: ListenCallback = (h) => {
    handler = h;
    return new Promise((resolve, reject) => {
      settle = (ok, err) => (ok ? resolve(unlisten) : reject(err));
      if (immediate) settle(true);
    });
  };
  return { listen, unlisten, send: (p: Partial<OauthCallback>) => handler?.(p), settle: (ok: boolean, err?: unknown) => settle(ok, err) };
}

afterEach(() => vi.useRealTimers());

describe("waitForCode", () => {
  it.each([
    { name: "a code", payload: { state: "s", code: "abc" }, ok: "abc" },
    { name: "an error with a description", payload: { state: "s", error: "access_denied", errorDescription: "User said no" }, fail: "User said no" },
    { name: "an error only", payload: { state: "s", error: "access_denied" }, fail: "access_denied" },
    { name: "an error with another state", payload: { state: "x", error: "server_error" }, fail: "server_error" },
    { name: "neither code nor error", payload: { state: "s" }, fail: "No authorization code returned" },
  ])("ends on $name", async ({ payload, ok, fail }) => {
    const ch = channel();
    const wait = waitForCode("s", undefined, LOOPBACK_WAIT_MS, ch.listen);
    await Promise.resolve();
    ch.send(payload);
    if (ok) await expect(wait).resolves.toBe(ok);
    else await expect(wait).rejects.toThrow(fail);
    expect(ch.unlisten).toHaveBeenCalled();
  });

  it("ignores a code for another attempt", async () => {
    const ch = channel();
    const wait = waitForCode("s", undefined, LOOPBACK_WAIT_MS, ch.listen);
    await Promise.resolve();
    ch.send({ state: "other", code: "nope" });
    ch.send({ state: "s", code: "yes" });
    await expect(wait).resolves.toBe("yes");
  });

  it("times out after 600,000 ms", async () => {
    vi.useFakeTimers();
    const ch = channel();
    const wait = waitForCode("s", undefined, LOOPBACK_WAIT_MS, ch.listen);
    const seen = expect(wait).rejects.toThrow("Sign-in timed out");
    await vi.advanceTimersByTimeAsync(LOOPBACK_WAIT_MS - 1);
    ch.send({ state: "x", code: "ignored" });
    await vi.advanceTimersByTimeAsync(1);
    await seen;
    expect(ch.unlisten).toHaveBeenCalled();
  });

  it("is cancelled before and during the wait, also while the subscription is pending", async () => {
    const before = new AbortController();
    before.abort();
    await expect(waitForCode("s", before.signal, 1000, channel().listen)).rejects.toBeInstanceOf(SignInCancelledError);

    const ch = channel(false);
    const during = new AbortController();
    const wait = waitForCode("s", during.signal, 1000, ch.listen);
    during.abort();
    await expect(wait).rejects.toThrow("Sign-in cancelled");
    // The subscription completing later is dropped at once.
    ch.settle(true);
    await Promise.resolve();
    expect(ch.unlisten).toHaveBeenCalled();
  });

  it("fails with the subscription's error", async () => {
    const ch = channel(false);
    const wait = waitForCode("s", undefined, 1000, ch.listen);
    ch.settle(false, "event bridge down");
    await expect(wait).rejects.toBe("event bridge down");
  });
});
