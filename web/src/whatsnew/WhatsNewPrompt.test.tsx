import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { Settings } from "../bridge/types";
import { settingsAnswer } from "../test/coreRecords";
import { type Handler, flush, installFakeCore } from "../test/fakeCore";
import { WhatsNewPrompt } from "./WhatsNewPrompt";

const settle = () => act(() => flush(12));

async function mount(settings: Partial<Settings>, handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    get_settings: () => settingsAnswer({ telemetry_notice_shown: true, ...settings }),
    pending_crash_report: () => null,
    get_build_info: () => ({ version: "0.0.61", commit: "c", dirty: false }),
    ack_whats_new: () => null,
    ...handlers,
  });
  const view = render(<WhatsNewPrompt />);
  await settle();
  const acks = () => core.callsOf("ack_whats_new").map((c) => c.args);
  return { core, view, acks };
}

describe("WhatsNewPrompt", () => {
  it("shows one entry without a version line, and records it", async () => {
    const { core, acks } = await mount({ last_whats_new_version: "0.0.60" });
    const dialog = screen.getByRole("dialog", { name: "What's New in 0.0.61" });
    expect(dialog.querySelectorAll(".wn-entry")).toHaveLength(1);
    expect(dialog.querySelector(".wn-version")).toBeNull();
    expect(acks()).toEqual([]);
    expect(core.tracked()).toEqual([{ event: "feature_used", props: { feature: "whats_new_shown", to_version: "0.0.61" } }]);
  });

  it.each<[string, (dialog: HTMLElement) => Promise<void> | void]>([
    ["Nice", async () => userEvent.setup({ delay: null }).click(screen.getByRole("button", { name: "Nice" }))],
    ["Escape", () => void fireEvent.keyDown(window, { key: "Escape" })],
    ["the backdrop", (dialog) => void fireEvent.mouseDown(dialog.parentElement as HTMLElement)],
  ])("acknowledges the version when closed by %s", async (_, close) => {
    const { acks } = await mount({ last_whats_new_version: "0.0.55" });
    const dialog = screen.getByRole("dialog");
    expect([...dialog.querySelectorAll(".wn-version")].map((v) => v.textContent)).toEqual([
      "0.0.61",
      "0.0.60",
      "0.0.58",
      "0.0.57",
      "0.0.56",
    ]);
    await close(dialog);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(acks()).toEqual([{ version: "0.0.61" }]);
  });

  it("a click inside the panel does not close it", async () => {
    await mount({ last_whats_new_version: "0.0.60" });
    fireEvent.mouseDown(screen.getByText("New: connect Tradovate directly (beta)"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it.each<[string, Partial<Settings>, Record<string, Handler>, { version: string }[]]>([
    ["a fresh install acknowledges silently", { last_whats_new_version: "" }, {}, [{ version: "0.0.61" }]],
    ["the telemetry notice has the floor", { telemetry_notice_shown: false, last_whats_new_version: "" }, {}, []],
    [
      "a pending crash with automatic reports off has the floor",
      { last_whats_new_version: "0.0.55", auto_send_crash_reports: false },
      { pending_crash_report: () => ({ crash_kind: "signal", has_minidump: true }) },
      [],
    ],
    [
      "a downgrade shows and acknowledges nothing",
      { last_whats_new_version: "0.0.62" },
      {},
      [],
    ],
  ])("%s", async (_, settings, handlers, expected) => {
    const { acks } = await mount(settings, handlers);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(acks()).toEqual(expected);
  });

  it("shows the notes when a pending crash is sent automatically", async () => {
    await mount(
      { last_whats_new_version: "0.0.60", auto_send_crash_reports: true },
      { pending_crash_report: () => ({ crash_kind: "signal", has_minidump: false }) },
    );
    expect(screen.getByRole("dialog", { name: "What's New in 0.0.61" })).toBeInTheDocument();
  });
});
