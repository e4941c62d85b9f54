import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { SetupCandidate } from "../bridge/types";
import { settingsAnswer } from "../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { SIDECAR_STATUS_CHANGED, TELEMETRY_NOTICE_ACKED } from "../shared/windowNotices";
import { SetupOffer } from "./SetupOffer";

const SIERRA: SetupCandidate = { platform: "sierra", label: "Sierra Chart" };
const NINJA: SetupCandidate = { platform: "ninjatrader", label: "NinjaTrader" };
const QUANT: SetupCandidate = { platform: "quantower", label: "Quantower" };

function setup(opts: { noticeShown?: boolean; candidates?: SetupCandidate[]; extra?: Record<string, Handler> } = {}) {
  const fake = installFakeCore({
    get_settings: () => settingsAnswer({ telemetry_notice_shown: opts.noticeShown ?? true }),
    detect_setup_candidates: () => opts.candidates ?? [SIERRA, NINJA],
    mark_setup_offered: () => null,
    ...opts.extra,
  });
  const view = render(<SetupOffer />);
  return { fake, view };
}

const installed = (version: string, path: string) => ({ outcome: "installed", version, paths: [path], locked: [] });

describe("SetupOffer start", () => {
  it("offers two found platforms at once when the notice was shown", async () => {
    const { fake } = setup();
    const dialog = await screen.findByRole("dialog", { name: "Set up your trading platform" });
    expect(within(dialog).getByRole("heading")).toHaveTextContent("Velto found your trading platforms");
    expect(dialog).toHaveTextContent(
      "Velto records your trades by listening to your platform through a small connector. Install them now so your trades record automatically?",
    );
    expect(within(dialog).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Sierra Chart", "NinjaTrader"]);
    expect(fake.tracked()).toContainEqual({ event: "setup_offer_shown", props: { platforms: "sierra,ninjatrader" } });
  });

  it("names a single platform and says it", async () => {
    setup({ candidates: [SIERRA] });
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("heading")).toHaveTextContent("Velto found Sierra Chart");
    expect(dialog).toHaveTextContent("Install it now so your trades record automatically?");
  });

  it("waits for the telemetry notice to be acknowledged on a first run", async () => {
    const { fake } = setup({ noticeShown: false });
    await act(() => flush(6));
    expect(fake.callsOf("detect_setup_candidates")).toHaveLength(0);
    act(() => window.dispatchEvent(new Event(TELEMETRY_NOTICE_ACKED)));
    expect(await screen.findByRole("dialog")).toBeInTheDocument();
    act(() => window.dispatchEvent(new Event(TELEMETRY_NOTICE_ACKED)));
    await act(() => flush(6));
    expect(fake.callsOf("detect_setup_candidates")).toHaveLength(1);
  });

  it.each<{ name: string; extra: Record<string, Handler>; log: string | null }>([
    { name: "nothing found", extra: { detect_setup_candidates: () => [] }, log: null },
    { name: "settings unreadable", extra: { get_settings: () => { throw "db locked"; } }, log: "setup offer: getSettings failed" },
    { name: "detection failing", extra: { detect_setup_candidates: () => { throw "no wine prefix"; } }, log: "setup offer: detect failed" },
  ])("shows nothing with $name", async ({ extra, log }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { fake } = setup({ extra });
    await act(() => flush(8));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.tracked()).toEqual([]);
    if (log) expect(errors).toHaveBeenCalledWith(log, expect.anything());
  });
});

describe("SetupOffer answers", () => {
  it("Not now closes before the mark answers, marks all and records the dismissal", async () => {
    const marking = deferred<unknown>();
    const { fake } = setup({ extra: { mark_setup_offered: () => marking.promise } });
    await userEvent.click(await screen.findByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.callsOf("mark_setup_offered")[0]?.args).toEqual({ platforms: ["sierra", "ninjatrader"] });
    expect(fake.tracked()).toContainEqual({ event: "setup_offer_dismissed", props: { platforms: "sierra,ninjatrader" } });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => {
      marking.reject("db locked");
      await flush(4);
    });
    expect(errors).toHaveBeenCalledWith("setup offer: mark failed", "db locked");
  });

  it("installs in turn, each row's sentence before the next starts, a failure going on to the next", async () => {
    const pending: Record<string, Deferred<unknown>> = {};
    const { fake } = setup({
      candidates: [SIERRA, NINJA, QUANT],
      extra: {
        install_sidecar: ({ platform }) => {
          pending[platform as string] = deferred();
          return pending[platform as string]!.promise;
        },
      },
    });
    const notices = vi.fn();
    window.addEventListener(SIDECAR_STATUS_CHANGED, notices);
    await userEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(screen.getByRole("button", { name: "Installing…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Not now" })).toBeDisabled();
    const row = (p: string) => document.querySelector(`[data-platform="${p}"]`) as HTMLElement;

    await act(async () => {
      pending.sierra!.resolve(installed("2.2", "/wine/SierraChart/ACS_Source"));
      await flush(6);
    });
    expect(row("sierra")).toHaveTextContent(
      "Installed 2.2 to /wine/SierraChart/ACS_Source — restart Sierra Chart, then add the Velto study to your chart.",
    );
    expect(fake.callsOf("install_sidecar").map((c) => c.args.platform)).toEqual(["sierra", "ninjatrader"]);

    await act(async () => {
      pending.ninjatrader!.reject("manifest host unreachable");
      await flush(6);
    });
    expect(row("ninjatrader")).toHaveTextContent("Couldn't download the connector — manifest host unreachable");
    expect(row("ninjatrader").querySelector(".integration-outcome")).toHaveClass("integration-outcome--no_response");
    expect(fake.callsOf("mark_setup_offered")).toHaveLength(0);

    await act(async () => {
      pending.quantower!.resolve(installed("1.0", "/wine/Quantower"));
      await flush(6);
    });
    expect(fake.callsOf("mark_setup_offered")[0]?.args).toEqual({ platforms: ["sierra", "ninjatrader", "quantower"] });
    expect(notices).toHaveBeenCalledTimes(1);
    const sent = fake.tracked().filter((t) => t.event === "sidecar_install");
    expect(sent.map((t) => t.props)).toEqual([
      { platform: "sierra", outcome: "installed", source: "setup_offer" },
      { platform: "quantower", outcome: "installed", source: "setup_offer" },
    ]);
    await userEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    window.removeEventListener(SIDECAR_STATUS_CHANGED, notices);
  });

  it("does not close on Escape or the backdrop", async () => {
    setup();
    const dialog = await screen.findByRole("dialog");
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(dialog.parentElement!);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("starts once per mount", async () => {
    const { fake, view } = setup();
    await screen.findByRole("dialog");
    view.rerender(<SetupOffer />);
    await act(() => flush(6));
    expect(fake.callsOf("get_settings")).toHaveLength(1);
  });
});
