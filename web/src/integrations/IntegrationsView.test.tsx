import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StaticAuthProvider } from "../auth/AuthProvider";
import type { SidecarStatus } from "../bridge/types";
import { makeSidecar } from "../test/coreRecords";
import { type Deferred, deferred, flush, installFakeCore } from "../test/fakeCore";
import { FRAME_HANDLERS, FrameProviders } from "../test/frameFixtures";
import { SIDECAR_STATUS_CHANGED } from "../shared/windowNotices";
import { IntegrationsView, STATUS_POLL_MS } from "./IntegrationsView";

const sierra = (f: Partial<SidecarStatus> = {}) =>
  makeSidecar({ platform: "sierra", label: "Sierra Chart", state: "unknown", latest: "2.2", heartbeats: true, docs_url: "https://velto.test/docs/guides/getting-trades-in/#sierra", ...f });
const quantower = (f: Partial<SidecarStatus> = {}) =>
  makeSidecar({ platform: "quantower", label: "Quantower", state: "unknown", heartbeats: true, ...f });

function setup(answers: { statuses?: () => unknown; recording?: boolean; extra?: Record<string, (a: Record<string, unknown>) => unknown> } = {}) {
  const fake = installFakeCore({
    ...FRAME_HANDLERS,
    recording_active: () => answers.recording ?? false,
    sidecar_status: answers.statuses ?? (() => [sierra()]),
    ...answers.extra,
  });
  render(
    <StaticAuthProvider value={{ configured: false }}>
      <FrameProviders>
        <IntegrationsView />
      </FrameProviders>
    </StaticAuthProvider>,
  );
  return fake;
}

const card = (label: string) => screen.getByRole("article", { name: label });

afterEach(() => vi.useRealTimers());

describe("IntegrationsView", () => {
  it("shows the heading, one card per platform in order, then Tradovate", async () => {
    setup({ statuses: () => [sierra(), quantower({ beta: true, state: "not-published" })] });
    expect(screen.getByRole("heading", { name: "Integrations" })).toBeInTheDocument();
    expect(
      screen.getByText("Velto records your trades by listening to your trading platform. This is where you confirm it is listening."),
    ).toBeInTheDocument();
    await screen.findByRole("article", { name: "Sierra Chart" });
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual(["Sierra Chart", "Quantower", "Tradovate"]);

    const s = within(card("Sierra Chart"));
    expect(s.getByRole("img", { name: "Sierra Chart" }).getAttribute("src")).toMatch(/^data:image\/png/);
    expect(s.getByText("Not set up")).toHaveClass("integration-pill", "integration-pill--not-set-up");
    expect(s.getByText("Install the connector to record trades from Sierra Chart.")).toBeInTheDocument();
    expect(s.getByText("2.2 available")).toBeInTheDocument();
    expect(s.getByRole("button", { name: "Download & Install" })).toBeEnabled();
    expect(s.getByRole("button", { name: "Test connection" })).toBeDisabled();

    const q = within(card("Quantower"));
    expect(q.getByText("Beta")).toBeInTheDocument();
    expect(q.getByText("The Quantower connector is in beta — coming soon.")).toBeInTheDocument();
    expect(q.queryByRole("button", { name: "Download & Install" })).toBeNull();
    expect(within(card("Tradovate")).getByText("Sign-in isn't configured in this build.")).toBeInTheDocument();
  });

  it.each([
    [{ state: "offline" as const }, "Download & Install", true],
    [{ state: "missing" as const, installed: "2.0" }, "Reinstall", false],
    [{ state: "stale" as const, installed: "2.0", needs_update: true, live: true }, "Update", false],
  ])("install button for %o reads %s (disabled %s)", async (f, text, disabled) => {
    setup({ statuses: () => [sierra(f)] });
    const button = await within(await screen.findByRole("article", { name: "Sierra Chart" })).findByRole("button", { name: text });
    expect(button.hasAttribute("disabled")).toBe(disabled);
  });

  it("gives a quiet sidecar the alarm while recording", async () => {
    setup({ recording: true, statuses: () => [sierra({ installed: "2.1", state: "up-to-date" })] });
    expect(await screen.findByText("Not hearing Sierra Chart")).toBeInTheDocument();
    expect(card("Sierra Chart")).toHaveClass("integration-card--alarm");
    expect(within(card("Sierra Chart")).getByText("Not connected")).toHaveClass("integration-pill--alarm");
  });

  it("cannot test a sidecar that never reports in", async () => {
    setup({ statuses: () => [sierra({ installed: "1.0", state: "stale", latest: "2.2", heartbeats: false })] });
    const button = await screen.findByRole("button", { name: "Test connection — Testing needs a sidecar update — you have 1.0" });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute("title", "Testing needs a sidecar update — you have 1.0");
  });

  it("polls every 10 s and records a state change only between this view's polls", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answer = [sierra({ installed: "2.1", state: "up-to-date" })];
    const fake = setup({ statuses: () => answer });
    await screen.findByText("Not connected yet");
    const changes = () => fake.tracked().filter((t) => t.event === "integration_state_changed");
    const polls = () => fake.callsOf("sidecar_status").length;
    const before = polls();
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(polls()).toBe(before + 1);
    expect(changes()).toEqual([]);
    answer = [sierra({ installed: "2.1", state: "up-to-date", live: true })];
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(changes()).toEqual([
      { event: "integration_state_changed", props: { platform: "sierra", from: "not-connected", to: "connected" } },
    ]);
    expect(screen.getByText("Connected · sidecar 2.1")).toBeInTheDocument();
  });

  it("says it keeps retrying only until the first list arrives", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    setup({
      statuses: () => {
        if (fail) throw "manifest host unreachable";
        return [sierra()];
      },
    });
    expect(await screen.findByText("Couldn't check platform status — will keep retrying.")).toBeInTheDocument();
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual(["Tradovate"]);
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(screen.queryByText(/will keep retrying/)).toBeNull();
    fail = true;
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(screen.queryByText(/will keep retrying/)).toBeNull();
    expect(card("Sierra Chart")).toBeInTheDocument();
  });

  it("installs: Installing… until the follow-up status settles, then the outcome and the notice", async () => {
    const installing: Deferred<unknown> = deferred();
    let after: Deferred<unknown> | null = null;
    const fake = setup({
      statuses: () => (after ? after.promise : [sierra()]),
      extra: { install_sidecar: () => installing.promise },
    });
    const notices = vi.fn();
    window.addEventListener(SIDECAR_STATUS_CHANGED, notices);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Download & Install" }));
    expect(fake.callsOf("install_sidecar")[0]?.args).toEqual({ platform: "sierra" });
    expect(screen.getByRole("button", { name: "Installing…" })).toBeDisabled();

    after = deferred();
    await act(async () => {
      installing.resolve({ outcome: "installed", version: "2.2", paths: ["/wine/drive_c/SierraChart/ACS_Source"], locked: [] });
      await flush(6);
    });
    expect(notices).toHaveBeenCalledTimes(1);
    expect(fake.tracked()).toContainEqual({ event: "sidecar_install", props: { platform: "sierra", outcome: "installed" } });
    expect(screen.getByTestId("install-outcome")).toHaveTextContent(
      "Installed 2.2 to /wine/drive_c/SierraChart/ACS_Source — restart Sierra Chart, then add the Velto study to your chart.",
    );
    expect(screen.getByTestId("install-outcome")).toHaveClass("integration-outcome--pass");
    expect(screen.getByRole("button", { name: "Installing…" })).toBeDisabled();

    await act(async () => {
      after!.resolve([sierra({ installed: "2.2", state: "up-to-date" })]);
      await flush(6);
    });
    expect(screen.queryByRole("button", { name: "Installing…" })).toBeNull();
    expect(screen.getByText("2.2 · up to date")).toBeInTheDocument();
    window.removeEventListener(SIDECAR_STATUS_CHANGED, notices);
  });

  it("offers to reveal a file it could not place, and toasts failures", async () => {
    const fake = setup({
      extra: {
        install_sidecar: () => ({ outcome: "not_detected", staged_path: "/tmp/x" }),
        download_sidecar: () => {
          throw "file manager not running";
        },
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Download & Install" }));
    const box = await screen.findByTestId("install-outcome");
    expect(box).toHaveClass("integration-outcome--no_response");
    await user.click(within(box).getByRole("button", { name: "Reveal file" }));
    expect(fake.callsOf("download_sidecar")[0]?.args).toEqual({ platform: "sierra" });
    expect(await screen.findByText("Couldn't reveal the file — file manager not running")).toBeInTheDocument();

    fake.on("install_sidecar", () => {
      throw "disk full";
    });
    await user.click(screen.getByRole("button", { name: "Download & Install" }));
    expect(await screen.findByText("Couldn't install the connector — disk full")).toBeInTheDocument();
    // The earlier outcome stays.
    expect(screen.getByTestId("install-outcome")).toHaveTextContent(/Couldn't find a standard Sierra Chart install/);
  });

  it("tests a connection and shows the result, or toasts a failure", async () => {
    const fake = setup({
      statuses: () => [sierra({ installed: "2.2", state: "up-to-date", live: true })],
      extra: {
        test_integration: () => ({ result: "pass", account: "SIM101", instrument: "ESZ6", version: "2.2", latency_ms: 38 }),
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Test connection" }));
    expect(await screen.findByTestId("test-result")).toHaveTextContent(
      "Working — Sierra Chart sent a test fill for SIM101 (ESZ6) (sidecar 2.2) in 38 ms. Trades from this account will record.",
    );
    expect(fake.tracked()).toContainEqual({
      event: "integration_test_run",
      props: { platform: "sierra", result: "pass", latency_ms: 38 },
    });
    fake.on("test_integration", () => ({ result: "no_response" }));
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    expect(await screen.findByText(/^No answer from Sierra Chart\./)).toBeInTheDocument();
    expect(fake.tracked()).toContainEqual({
      event: "integration_test_run",
      props: { platform: "sierra", result: "no_response", latency_ms: null },
    });
    fake.on("test_integration", () => {
      throw "sidecar busy";
    });
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    expect(await screen.findByText("Couldn't run the test — sidecar busy")).toBeInTheDocument();
  });

  it("opens the setup guide in the browser", async () => {
    const fake = setup({ extra: { "plugin:opener|open_url": () => null } });
    const user = userEvent.setup();
    await user.click(await within(await screen.findByRole("article", { name: "Sierra Chart" })).findByRole("button", { name: "Setup guide" }));
    expect(fake.callsOf("plugin:opener|open_url")[0]?.args).toEqual({ url: "https://velto.test/docs/guides/getting-trades-in/#sierra" });
  });
});
