import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type AuthApi, StaticAuthProvider } from "../auth/AuthProvider";
import type { TradovateSettings, TradovateStatus } from "../bridge/types";
import { type Handler, flush, installFakeCore } from "../test/fakeCore";
import { CLAIM_DEADLINE_MS, CLAIM_INTERVAL_MS, TradovateCard } from "./TradovateCard";

const signedIn: Partial<AuthApi> = {
  session: { access_token: "velto-tok", user: { id: "u1", email: "t@example.com" } },
};

const status = (f: Partial<TradovateStatus> = {}): TradovateStatus => ({
  connected: false,
  authorized: false,
  error: null,
  marketData: null,
  ...f,
});

function setup(
  opts: { settings?: Partial<TradovateSettings>; status?: Partial<TradovateStatus>; auth?: Partial<AuthApi>; extra?: Record<string, Handler> } = {},
) {
  let current = status(opts.status);
  const fake = installFakeCore({
    tradovate_get_settings: () => ({ enabled: false, environment: "demo", accounts: [], ...opts.settings }),
    tradovate_status: () => current,
    tradovate_set_settings: () => null,
    tradovate_list_accounts: () => ["DEMO123", "DEMO456"],
    "plugin:opener|open_url": () => null,
    ...opts.extra,
  });
  const view = render(
    <StaticAuthProvider value={opts.auth ?? signedIn}>
      <TradovateCard />
    </StaticAuthProvider>,
  );
  return { fake, view, setStatus: (s: Partial<TradovateStatus>) => (current = status(s)) };
}

afterEach(() => vi.useRealTimers());

describe("TradovateCard connect", () => {
  it("asks for a Velto sign-in first and calls nothing", async () => {
    const { fake } = setup({ auth: { session: null } });
    await userEvent.click(await screen.findByRole("button", { name: "Connect Tradovate" }));
    expect(screen.getByText("Sign in to Velto first.")).toBeInTheDocument();
    expect(fake.callsOf("tradovate_begin_connect")).toHaveLength(0);
  });

  it("claims every 2 s until linked, then lists the accounts and stores a ticked one", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let claims = 0;
    const { fake, setStatus } = setup({
      extra: {
        tradovate_begin_connect: () => ({ authorizeUrl: "https://bridge.test/start?s=1", state: "st-1" }),
        tradovate_claim: () => {
          claims += 1;
          if (claims < 3) return false;
          setStatus({ authorized: true });
          return true;
        },
      },
    });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await user.click(await screen.findByRole("button", { name: "Connect Tradovate" }));
    expect(screen.getByRole("button", { name: "Waiting for Tradovate…" })).toBeDisabled();
    expect(fake.callsOf("tradovate_begin_connect")[0]?.args).toEqual({ environment: "demo" });
    expect(fake.callsOf("plugin:opener|open_url")[0]?.args).toEqual({ url: "https://bridge.test/start?s=1" });
    expect(fake.callsOf("tradovate_claim")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(CLAIM_INTERVAL_MS));
    expect(fake.callsOf("tradovate_claim")).toHaveLength(1);
    expect(fake.callsOf("tradovate_claim")[0]?.args).toEqual({ state: "st-1", accessToken: "velto-tok" });
    await act(() => vi.advanceTimersByTimeAsync(2 * CLAIM_INTERVAL_MS));
    expect(fake.callsOf("tradovate_claim")).toHaveLength(3);

    expect(await screen.findByText("Connected")).toBeInTheDocument();
    expect(screen.getByLabelText("Environment")).toBeDisabled();
    await user.click(await screen.findByRole("checkbox", { name: "DEMO456" }));
    expect(fake.callsOf("tradovate_set_settings").at(-1)?.args).toEqual({
      settings: { enabled: false, environment: "demo", accounts: ["DEMO456"] },
    });
    expect(screen.getByText("Capture is off — selected accounts will not be recorded until you turn it on.")).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(10 * CLAIM_INTERVAL_MS));
    expect(fake.callsOf("tradovate_claim")).toHaveLength(3);
  });

  it("gives up after 300 s of unfinished claims", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake } = setup({
      extra: {
        tradovate_begin_connect: () => ({ authorizeUrl: "https://bridge.test/start", state: "s" }),
        tradovate_claim: () => false,
      },
    });
    await userEvent.setup({ advanceTimers: vi.advanceTimersByTime }).click(await screen.findByRole("button", { name: "Connect Tradovate" }));
    await act(() => vi.advanceTimersByTimeAsync(CLAIM_DEADLINE_MS + CLAIM_INTERVAL_MS));
    expect(screen.getByText("That took too long. Connect Tradovate again to retry.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Connect Tradovate" })).toBeEnabled();
    const n = fake.callsOf("tradovate_claim").length;
    expect(n).toBeGreaterThanOrEqual(149);
    expect(n).toBeLessThanOrEqual(150);
  });

  it.each([
    { name: "a claim error", begin: () => ({ authorizeUrl: "u", state: "s" }), claim: () => { throw "bridge refused the claim (401)"; }, text: "bridge refused the claim (401)" },
    { name: "a begin error", begin: () => { throw "bridge unreachable"; }, claim: () => false, text: "bridge unreachable" },
  ])("ends the attempt at once on $name", async ({ begin, claim, text }) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake } = setup({ extra: { tradovate_begin_connect: begin, tradovate_claim: claim } });
    await userEvent.setup({ advanceTimers: vi.advanceTimersByTime }).click(await screen.findByRole("button", { name: "Connect Tradovate" }));
    await act(() => vi.advanceTimersByTimeAsync(5 * CLAIM_INTERVAL_MS));
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(fake.callsOf("tradovate_claim").length).toBeLessThanOrEqual(1);
    expect(screen.getByRole("button", { name: "Connect Tradovate" })).toBeEnabled();
  });

  it("stops claiming once the card is gone", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake, view } = setup({
      extra: { tradovate_begin_connect: () => ({ authorizeUrl: "u", state: "s" }), tradovate_claim: () => false },
    });
    await userEvent.setup({ advanceTimers: vi.advanceTimersByTime }).click(await screen.findByRole("button", { name: "Connect Tradovate" }));
    await act(() => vi.advanceTimersByTimeAsync(CLAIM_INTERVAL_MS));
    expect(fake.callsOf("tradovate_claim")).toHaveLength(1);
    view.unmount();
    await vi.advanceTimersByTimeAsync(5 * CLAIM_INTERVAL_MS);
    expect(fake.callsOf("tradovate_claim")).toHaveLength(1);
  });
});

describe("TradovateCard linked", () => {
  it.each([
    [{ enabled: true, accounts: [] }, "No accounts selected — Velto will not capture any Tradovate fills yet."],
    [{ enabled: false, accounts: ["DEMO123"] }, "Capture is off — selected accounts will not be recorded until you turn it on."],
    [{ enabled: true, accounts: ["DEMO123"] }, "Velto will connect when you start recording."],
  ])("with %o says %s", async (settings, text) => {
    setup({ settings, status: { authorized: true } });
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it("unticking removes every occurrence and keeps accounts Tradovate no longer lists", async () => {
    const { fake } = setup({ settings: { enabled: true, accounts: ["DEMO123", "OLD9", "DEMO123"] }, status: { authorized: true } });
    await userEvent.click(await screen.findByRole("checkbox", { name: "DEMO123" }));
    expect(fake.callsOf("tradovate_set_settings").at(-1)?.args).toEqual({
      settings: { enabled: true, environment: "demo", accounts: ["OLD9"] },
    });
    expect(screen.queryByRole("checkbox", { name: "OLD9" })).toBeNull();
  });

  it("shows Capturing, the connector's error and the market-data line together with a message", async () => {
    setup({
      status: { authorized: true, connected: true, error: "auth penalty; retry after 30s", marketData: "md socket closed" },
      extra: {
        tradovate_list_accounts: () => {
          throw "accounts are on the live environment";
        },
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await screen.findByText("Capturing")).toBeInTheDocument();
    expect(await screen.findByText("This Tradovate login has no accounts Velto can capture.")).toBeInTheDocument();
    expect(screen.getByText("accounts are on the live environment")).toBeInTheDocument();
    expect(screen.getByText("auth penalty; retry after 30s")).toBeInTheDocument();
    expect(
      screen.getByText("Market data unavailable — MAE/MFE won't be recorded. Fills are unaffected. (md socket closed)"),
    ).toBeInTheDocument();
  });

  it("disconnects, says so and enables the environment again, keeping the stored accounts", async () => {
    const { fake, setStatus } = setup({
      settings: { enabled: true, accounts: ["DEMO123"] },
      status: { authorized: true },
      extra: { tradovate_disconnect: () => (setStatus({}), null) },
    });
    await userEvent.click(await screen.findByRole("button", { name: "Disconnect Tradovate" }));
    expect(
      await screen.findByText(
        "Disconnected on this computer. To revoke Velto's access entirely, remove it in your Tradovate account settings.",
      ),
    ).toBeInTheDocument();
    expect(await screen.findByRole("button", { name: "Connect Tradovate" })).toBeInTheDocument();
    expect(screen.getByLabelText("Environment")).toBeEnabled();
    expect(fake.callsOf("tradovate_set_settings")).toHaveLength(0);
    await userEvent.selectOptions(screen.getByLabelText("Environment"), "live");
    expect(fake.callsOf("tradovate_set_settings").at(-1)?.args).toEqual({
      settings: { enabled: true, environment: "live", accounts: ["DEMO123"] },
    });
  });
});

describe("TradovateCard failures", () => {
  it("is absent when its settings cannot be read, and not connected when the status cannot", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { view } = setup({
      extra: {
        tradovate_get_settings: () => {
          throw "keyring locked";
        },
      },
    });
    await act(() => flush(6));
    expect(view.container).toBeEmptyDOMElement();
    expect(errors).toHaveBeenCalledWith("tradovateGetSettings failed:", "keyring locked");
    view.unmount();

    setup({
      extra: {
        tradovate_status: () => {
          throw "no core";
        },
      },
    });
    expect(await screen.findByRole("button", { name: "Connect Tradovate" })).toBeEnabled();
    expect(screen.getByText("Not connected")).toBeInTheDocument();
  });

  it("shows the build's text and calls nothing without a sign-in service", async () => {
    const { fake } = setup({ auth: { configured: false } });
    expect(screen.getByText("Sign-in isn't configured in this build.")).toBeInTheDocument();
    await act(() => flush(6));
    expect(fake.calls).toHaveLength(0);
  });
});
