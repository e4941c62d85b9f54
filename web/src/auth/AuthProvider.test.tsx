import { act, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, flush, installFakeCore } from "../test/fakeCore";
import { type AuthApi, AuthProvider, INACTIVITY_LIMIT_MS, LAST_ACTIVE_KEY, useAuth } from "./AuthProvider";
import { type FakeSignInClient, fakeSignInClient, serviceError, session } from "./fakeSignInClient";

const probe: { api: AuthApi | null } = { api: null };
function Probe() {
  const api = useAuth();
  useEffect(() => {
    probe.api = api;
  });
  return <span data-testid="status">{api.status}</span>;
}

// The core the provider starts against, with the commands a case adds.
function core(more: Parameters<typeof installFakeCore>[0] = {}) {
  return installFakeCore({
    telemetry_set_user: () => null,
    tradovate_set_velto_token: () => null,
    ...more,
  });
}

async function start(client: FakeSignInClient) {
  render(
    <AuthProvider client={client}>
      <Probe />
    </AuthProvider>,
  );
  await act(() => flush(6));
}

const status = () => screen.getByTestId("status").textContent;

afterEach(() => {
  probe.api = null;
  vi.useRealTimers();
});

describe("AuthProvider start", () => {
  const HOUR = 3_600_000;
  it.each([
    { name: "337 h idle is signed out", idleHours: 337, status: "anon", signsOut: true },
    { name: "335 h idle stays signed in", idleHours: 335, status: "authed", signsOut: false },
    { name: "no stored mark stays signed in", idleHours: null, status: "authed", signsOut: false },
  ])("$name", async ({ idleHours, status: want, signsOut }) => {
    const fake = core();
    const client = fakeSignInClient();
    client.stored.session = session();
    const now = Date.now();
    if (idleHours !== null) localStorage.setItem(LAST_ACTIVE_KEY, String(now - idleHours * HOUR));
    await start(client);
    expect(status()).toBe(want);
    expect(client.calls.some((c) => c.op === "signOut")).toBe(signsOut);
    if (signsOut) {
      expect(localStorage.getItem(LAST_ACTIVE_KEY)).toBeNull();
      expect(fake.tracked()).toContainEqual({ event: "logout", props: null });
    } else {
      expect(Number(localStorage.getItem(LAST_ACTIVE_KEY))).toBeGreaterThanOrEqual(now);
      expect(fake.callsOf("tradovate_set_velto_token").at(-1)?.args).toEqual({ accessToken: "tok-1" });
      expect(fake.callsOf("telemetry_set_user").at(-1)?.args).toEqual({ userId: "u1" });
    }
  });

  it("judges idleness by the mark read before the stored session is reported as a change", async () => {
    core();
    const client = fakeSignInClient();
    client.stored.session = session();
    const gate = deferred<void>();
    client.stored.pending = gate.promise;
    localStorage.setItem(LAST_ACTIVE_KEY, String(Date.now() - INACTIVITY_LIMIT_MS - 60_000));
    render(
      <AuthProvider client={client}>
        <Probe />
      </AuthProvider>,
    );
    // The client reports the stored session while it is still being read: that writes the mark.
    act(() => client.emit("INITIAL_SESSION", session()));
    expect(status()).toBe("loading");
    gate.resolve();
    await act(() => flush(6));
    expect(client.calls.some((c) => c.op === "signOut")).toBe(true);
    expect(status()).toBe("anon");
  });

  it("shows the sign-in screen when the stored session cannot be read", async () => {
    core();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const client = fakeSignInClient();
    client.stored.error = { message: "keyring locked" };
    await start(client);
    expect(status()).toBe("anon");
    expect(errors).toHaveBeenCalledWith("auth: getSession failed; showing login", expect.any(Error));
  });

  it("does not stay on the splash when signing out a stale session fails", async () => {
    core();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const client = fakeSignInClient();
    client.stored.session = session();
    client.answers.signOut = serviceError("offline");
    localStorage.setItem(LAST_ACTIVE_KEY, "1");
    await start(client);
    expect(status()).toBe("anon");
    expect(errors).toHaveBeenCalledWith("auth: signOut failed", expect.any(Error));
  });
});

describe("AuthProvider session changes", () => {
  it("tells the core and records sign-in and sign-out", async () => {
    const fake = core();
    const client = fakeSignInClient();
    await start(client);
    expect(status()).toBe("anon");

    act(() => client.emit("SIGNED_IN", session("u2", "tok-2", "google")));
    await act(() => flush());
    expect(status()).toBe("authed");
    expect(probe.api?.session?.access_token).toBe("tok-2");
    expect(localStorage.getItem(LAST_ACTIVE_KEY)).not.toBeNull();
    expect(fake.tracked()).toContainEqual({ event: "login_completed", props: { method: "google" } });
    expect(fake.callsOf("tradovate_set_velto_token").at(-1)?.args).toEqual({ accessToken: "tok-2" });

    act(() => client.emit("TOKEN_REFRESHED", session("u2", "tok-3", "google")));
    await act(() => flush());
    expect(fake.callsOf("tradovate_set_velto_token").at(-1)?.args).toEqual({ accessToken: "tok-3" });

    await act(() => probe.api!.signOut());
    expect(status()).toBe("anon");
    expect(localStorage.getItem(LAST_ACTIVE_KEY)).toBeNull();
    expect(fake.tracked()).toContainEqual({ event: "logout", props: null });
    expect(fake.callsOf("telemetry_set_user").at(-1)?.args).toEqual({ userId: null });
    expect(fake.callsOf("tradovate_set_velto_token").at(-1)?.args).toEqual({ accessToken: null });
  });

  it("records an unknown method when the session names none", async () => {
    const fake = core();
    const client = fakeSignInClient();
    await start(client);
    act(() => client.emit("SIGNED_IN", { access_token: "t", user: { id: "u" } }));
    await act(() => flush());
    expect(fake.tracked()).toContainEqual({ event: "login_completed", props: { method: "unknown" } });
  });

  it("ignores failures to tell the core", async () => {
    installFakeCore({
      telemetry_set_user: () => {
        throw "no telemetry";
      },
      tradovate_set_velto_token: () => {
        throw "no connector";
      },
    });
    const client = fakeSignInClient();
    client.stored.session = session();
    await start(client);
    expect(status()).toBe("authed");
  });
});

describe("AuthProvider actions", () => {
  it("sends and verifies e-mail codes, passing the service's words on", async () => {
    core();
    const client = fakeSignInClient();
    await start(client);
    await probe.api!.sendEmailCode("a@b.co");
    await probe.api!.verifyEmailCode("a@b.co", " 123456 ");
    expect(client.calls.filter((c) => c.op !== "getSession")).toEqual([
      { op: "otp", args: { email: "a@b.co" } },
      { op: "verify", args: { email: "a@b.co", token: "123456", type: "email" } },
    ]);
    client.answers.verify = serviceError("Token has expired or is invalid");
    await expect(probe.api!.verifyEmailCode("a@b.co", "123456")).rejects.toThrow("Token has expired or is invalid");
  });

  it("signs in with Google through the core's loopback", async () => {
    const fake = core({
      start_loopback: () => ({ port: 52141, state: "st/1" }),
      "plugin:opener|open_url": () => null,
    });
    const client = fakeSignInClient();
    await start(client);
    const { coreEvents } = await import("../bridge/events");
    const done = probe.api!.signInWithGoogle();
    await act(() => flush(10));
    expect(client.calls.find((c) => c.op === "oauth")?.args).toEqual({
      provider: "google",
      options: { redirectTo: "http://127.0.0.1:52141/auth/callback?state=st%2F1", skipBrowserRedirect: true },
    });
    expect(fake.callsOf("plugin:opener|open_url")[0]?.args).toEqual({ url: "https://accounts.example/authorize" });
    coreEvents.deliver("oauth-callback", JSON.stringify({ code: "c0de", state: "st/1", error: null }));
    await done;
    expect(client.calls.find((c) => c.op === "exchange")?.args).toBe("c0de");
  });

  it("catches a callback that reaches the loopback before the opener answers", async () => {
    const { coreEvents } = await import("../bridge/events");
    const opened = deferred<null>();
    core({
      start_loopback: () => ({ port: 52141, state: "st" }),
      "plugin:opener|open_url": () => {
        coreEvents.deliver("oauth-callback", JSON.stringify({ code: "early", state: "st", error: null }));
        return opened.promise;
      },
    });
    const client = fakeSignInClient();
    await start(client);
    const done = probe.api!.signInWithGoogle();
    await act(() => flush(10));
    opened.resolve(null);
    await done;
    expect(client.calls.find((c) => c.op === "exchange")?.args).toBe("early");
  });

  it.each([
    { name: "a failing opener", cancel: false, error: "Not allowed to open url x" },
    { name: "a cancel while the opener is busy", cancel: true, error: "Sign-in cancelled" },
  ])("ends the wait on $name", async ({ cancel, error }) => {
    const { coreEvents } = await import("../bridge/events");
    const opened = deferred<null>();
    core({
      start_loopback: () => ({ port: 52141, state: "st" }),
      "plugin:opener|open_url": () => opened.promise,
    });
    const client = fakeSignInClient();
    await start(client);
    const abort = new AbortController();
    const done = probe.api!.signInWithGoogle(abort.signal);
    await act(() => flush(10));
    expect(coreEvents.subscriberCount("oauth-callback")).toBe(1);
    if (cancel) {
      abort.abort();
      opened.resolve(null);
    } else {
      opened.reject(error);
    }
    await expect(done).rejects.toSatisfy((e: unknown) => (e instanceof Error ? e.message : e) === error);
    expect(coreEvents.subscriberCount("oauth-callback")).toBe(0);
    expect(client.calls.some((c) => c.op === "exchange")).toBe(false);
  });

  it.each([
    { name: "no provider address", setup: (c: FakeSignInClient) => (c.oauthUrl = null), text: "No provider URL returned" },
    {
      name: "a service error",
      setup: (c: FakeSignInClient) => (c.answers.oauth = serviceError("provider is not enabled")),
      text: "provider is not enabled",
    },
  ])("fails Google sign-in on $name", async ({ setup, text }) => {
    const fake = core({
      start_loopback: () => ({ port: 52141, state: "s" }),
    });
    const client = fakeSignInClient();
    setup(client);
    await start(client);
    await expect(probe.api!.signInWithGoogle()).rejects.toThrow(text);
    expect(fake.callsOf("plugin:opener|open_url")).toHaveLength(0);
  });

  it("passes on a failing loopback start in the core's words", async () => {
    core({
      start_loopback: () => {
        throw "no free loopback port (52141-52143)";
      },
    });
    const client = fakeSignInClient();
    await start(client);
    await expect(probe.api!.signInWithGoogle()).rejects.toBe("no free loopback port (52141-52143)");
  });

  it("fails outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useAuth must be used within <AuthProvider>");
  });
});

describe("a build without a sign-in service", () => {
  it("opens the app with no session, and every sign-in fails with the build's text", async () => {
    installFakeCore();
    render(
      <AuthProvider client={null}>
        <Probe />
      </AuthProvider>,
    );
    expect(status()).toBe("authed");
    expect(probe.api!.configured).toBe(false);
    expect(probe.api!.session).toBeNull();
    await expect(probe.api!.sendEmailCode("a@b.co")).rejects.toThrow("Sign-in isn't configured in this build.");
    await expect(probe.api!.signInWithGoogle()).rejects.toThrow("Sign-in isn't configured in this build.");
  });
});
