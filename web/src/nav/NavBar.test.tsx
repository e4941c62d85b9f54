import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import { INTEGRATIONS_TAB_REQUESTED, SIDECAR_STATUS_CHANGED } from "../shared/windowNotices";
import { makeSidecar, markerText, settingsAnswer, sidecarsAnswer } from "../test/coreRecords";
import { type Handler, JsonText, deferred, flush, installFakeCore } from "../test/fakeCore";
import { FRAME_HANDLERS, FrameProviders } from "../test/frameFixtures";
import { RecordingProbe, recording } from "../test/recordingProbe";
import { DegradedBanner } from "./DegradedBanner";
import { NavBar } from "./NavBar";

const SOURCES = [
  { id: "monitor-1", label: "DP-1", kind: "monitor" as const },
  { id: "window:4194311", label: "Chart — MNQ", kind: "window" as const },
];
const MARKER = { id: "k1", ts: "2025-03-05T14:30:00+00:00", note: null, clipped: false, created_at: "2025-03-05T14:30:00+00:00" };


async function mount(handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    ...FRAME_HANDLERS,
    sidecar_liveness: () => sidecarsAnswer([makeSidecar({ platform: "sierra", live: true })]),
    start_recording: ({ sourceIds }) => sourceIds,
    stop_recording: () => null,
    drop_marker: () => new JsonText(markerText(MARKER)),
    set_account_mask: () => null,
    open_screen_recording_settings: () => false,
    ...handlers,
  });
  const onChooseTab = vi.fn();
  const onOpenRecord = vi.fn();
  render(
    <FrameProviders>
      <RecordingProbe />
      <NavBar tab="library" onChooseTab={onChooseTab} />
      <DegradedBanner onOpenRecord={onOpenRecord} />
    </FrameProviders>,
  );
  await act(() => flush(5));
  return { core, onChooseTab, onOpenRecord, nav: screen.getByRole("navigation", { name: "Primary" }) };
}

const deliver = (name: string, payload: unknown) => act(() => coreEvents.deliver(name, JSON.stringify(payload)));
const warn = (kind: string, detail: string) => deliver("recording://warning", { kind, detail });
const resume = () => deliver("recording://resumed", { resumed: SOURCES, skipped: [] });
const badge = () => document.querySelector(".rec") as HTMLElement;
const toasts = () =>
  [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast--", ""), t.querySelector(".toast-message")?.textContent]);
const banner = () => screen.queryByRole("alert");

afterEach(() => {
  vi.useRealTimers();
});

describe("RecordingBadge", () => {
  it("idle, armed, then recording with the running timer", async () => {
    vi.useFakeTimers();
    await mount();
    expect(badge()).toHaveClass("rec", "rec--idle");
    expect(badge()).toHaveAttribute("aria-label", "Idle, not recording");
    expect(badge()).toHaveAttribute("title", "Idle, not recording");
    expect(badge()).toHaveTextContent(/^Idle$/);
    act(() => recording.current.setSelection(SOURCES));
    expect(badge()).toHaveClass("rec--armed");
    expect(screen.getByRole("status", { name: "Armed, ready to record" })).toHaveTextContent(/^Armed$/);
    resume();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(badge()).toHaveClass("rec--recording");
    expect(badge()).toHaveTextContent(/^REC00:03$/);
    expect(badge().querySelector(".rec-timer")).toHaveClass("mono");
    expect(badge()).toHaveAttribute("aria-label", "Recording, 00:03 elapsed");
  });

  it("degraded names its main alert, turns critical, and keeps its timer", async () => {
    vi.useFakeTimers();
    await mount();
    resume();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    warn("disk-low", "1.2 GB left on /data");
    expect(badge().className).toBe("rec rec--degraded");
    expect(badge()).toHaveTextContent(/^Disk low00:02$/);
    expect(badge()).toHaveAttribute("aria-label", "Recording degraded: 1.2 GB left on /data");
    expect(badge()).toHaveAttribute("title", "1.2 GB left on /data");
    warn("source-lost", "Chart — MNQ closed");
    expect(badge().className).toBe("rec rec--degraded rec--crit");
    expect(badge()).toHaveTextContent(/^Source lost00:02$/);
  });

  it("idle and degraded by a warning that outlives recording: its label, no timer, and Start", async () => {
    await mount();
    act(() => recording.current.setSelection(SOURCES));
    warn("trade-capture-down", "Port 8765 is in use");
    expect(badge()).toHaveClass("rec--degraded", "rec--crit");
    expect(badge()).toHaveTextContent(/^Trade capture down$/);
    expect(screen.getByRole("button", { name: "Start recording" })).toHaveTextContent("● Start");
    expect(screen.queryByRole("button", { name: "Stop recording" })).toBeNull();
  });

  it("shows the microphone mark while live when the microphone is recorded, read each time it goes live", async () => {
    let mic = true;
    const { core } = await mount({ get_settings: () => settingsAnswer({ record_microphone: mic }) });
    const reads = core.callsOf("get_settings").length;
    expect(screen.queryByRole("img", { name: "Microphone is recording" })).toBeNull();
    resume();
    await act(() => flush(5));
    expect(within(badge()).getByRole("img", { name: "Microphone is recording" })).toHaveTextContent("Microphone is recording");
    expect(core.callsOf("get_settings")).toHaveLength(reads + 1);
    deliver("recording://stopped", null);
    expect(screen.queryByRole("img", { name: "Microphone is recording" })).toBeNull();
    mic = false;
    resume();
    await act(() => flush(5));
    expect(core.callsOf("get_settings")).toHaveLength(reads + 2);
    expect(screen.queryByRole("img", { name: "Microphone is recording" })).toBeNull();
  });
});

describe("RecordButton", () => {
  it("with nothing selected it chooses the Record tab", async () => {
    const { core, onChooseTab } = await mount();
    const button = screen.getByRole("button", { name: "Select sources to record" });
    expect(button).toHaveTextContent("● Record");
    expect(button).toHaveAttribute("title", "Select sources to record");
    await userEvent.click(button);
    expect(onChooseTab).toHaveBeenCalledWith("record");
    expect(core.callsOf("start_recording")).toEqual([]);
  });

  it("starts, shows Starting… while busy, then Stop, and stops", async () => {
    const answer = deferred<string[]>();
    const { core } = await mount({ start_recording: () => answer.promise });
    act(() => recording.current.setSelection(SOURCES));
    const start = screen.getByRole("button", { name: "Start recording" });
    expect(start).toHaveClass("btn--primary");
    expect(start).toHaveAttribute("title", "Start recording");
    await userEvent.click(start);
    const busy = screen.getByRole("button", { name: "Starting recording" });
    expect(busy).toBeDisabled();
    expect(busy).toHaveTextContent("● Starting…");
    expect(busy).toHaveAttribute("title", "Starting recording…");
    await act(async () => {
      answer.resolve(["monitor-1"]);
      await flush(5);
    });
    const stop = screen.getByRole("button", { name: "Stop recording" });
    expect(stop).toHaveTextContent("■ Stop");
    expect(stop).toHaveClass("btn--danger");
    await userEvent.click(stop);
    await act(() => flush(5));
    expect(core.callsOf("stop_recording")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Start recording" })).toBeInTheDocument();
  });

  it("a failed start is shown by the recording state and ignored here", async () => {
    await mount({
      start_recording: () => {
        throw "No disk space left";
      },
    });
    act(() => recording.current.setSelection(SOURCES));
    await userEvent.click(screen.getByRole("button", { name: "Start recording" }));
    await act(() => flush(5));
    expect(toasts()).toEqual([["error", "Couldn't start — Disk low"]]);
    expect(banner()).toHaveTextContent("Warning: Disk low");
  });
});

describe("SourcePill", () => {
  it("counts the selection, lists its labels and shows reconnecting", async () => {
    await mount();
    expect(document.querySelector(".nav-sources")).toBeNull();
    act(() => recording.current.setSelection(SOURCES.slice(0, 1)));
    expect(screen.getByRole("status", { name: "1 source selected" })).toHaveTextContent("▦ 1 source");
    act(() => recording.current.setSelection(SOURCES));
    const pill = screen.getByRole("status", { name: "2 sources selected" });
    expect(pill).toHaveAttribute("title", "DP-1\nChart — MNQ");
    deliver("recording://source-down", { source_id: "window:4194311", label: "Chart — MNQ" });
    expect(screen.getByRole("status", { name: "2 sources selected, reconnecting" })).toHaveTextContent(
      "▦ 2 sources · reconnecting…",
    );
    expect(document.querySelector(".nav-sources")).toHaveClass("is-reconnecting");
  });
});

describe("MarkerButton", () => {
  it("while idle only says there is nothing to mark", async () => {
    const { core } = await mount();
    const button = screen.getByRole("button", { name: "Drop Marker" });
    expect(button).toHaveAttribute("title", "Drop a marker at this moment (clip it later on the Timeline)");
    await userEvent.click(button);
    expect(toasts()).toEqual([["warn", "Not recording — nothing to mark"]]);
    expect(core.callsOf("drop_marker")).toEqual([]);
  });

  it("while recording drops a marker, or says why it could not", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    const { core } = await mount({
      drop_marker: () => {
        if (fail) throw "not recording";
        return new JsonText(markerText(MARKER));
      },
    });
    resume();
    await userEvent.click(screen.getByRole("button", { name: "Drop Marker" }));
    await act(() => flush(5));
    expect(core.tracked().at(-1)).toEqual({ event: "feature_used", props: { feature: "marker_dropped" } });
    fail = true;
    await userEvent.click(screen.getByRole("button", { name: "Drop Marker" }));
    await act(() => flush(5));
    expect(toasts().slice(-2)).toEqual([
      ["success", "Marker dropped ✓"],
      ["error", "Couldn't drop marker — not recording"],
    ]);
    expect(errors).toHaveBeenCalledWith("dropMarker failed:", "not recording");
  });
});

describe("MaskToggle", () => {
  it("hides and shows account numbers with its labels and tooltips", async () => {
    const { core } = await mount();
    const toggle = screen.getByRole("button", { name: "Hide account numbers" });
    expect(toggle).toHaveAttribute("aria-pressed", "false");
    expect(toggle).toHaveAttribute("title", "Hide account numbers (for screenshots)");
    await userEvent.click(toggle);
    const on = screen.getByRole("button", { name: "Show account numbers" });
    expect(on).toHaveAttribute("aria-pressed", "true");
    expect(on).toHaveClass("nav-mask", "is-on");
    expect(on).toHaveAttribute("title", "Account numbers hidden — click to show");
    expect(core.callsOf("set_account_mask").map((c) => c.args)).toEqual([{ mask: true, mode: "all" }]);
  });
});

describe("SidecarUpdatePill", () => {
  const outdated = [
    makeSidecar({ platform: "sierra", label: "Sierra Chart", needs_update: true }),
    makeSidecar({ platform: "ninjatrader", label: "NinjaTrader" }),
    makeSidecar({ platform: "atas", label: "ATAS X", needs_update: true }),
  ];

  it("names the outdated sidecars and opens Integrations", async () => {
    await mount({ sidecar_status: () => sidecarsAnswer(outdated) });
    const pill = screen.getByRole("button", { name: "Update sidecar" });
    expect(pill).toHaveClass("update-pill");
    expect(pill).toHaveAttribute("title", "Outdated sidecar: Sierra Chart, ATAS X — open Integrations to download the latest");
    const requested = vi.fn();
    window.addEventListener(INTEGRATIONS_TAB_REQUESTED, requested);
    await userEvent.click(pill);
    expect(requested).toHaveBeenCalledTimes(1);
    window.removeEventListener(INTEGRATIONS_TAB_REQUESTED, requested);
  });

  it("reloads on focus and on the status notice, skips a load while one runs, and hides on failure", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let answer = deferred<unknown>();
    const { core } = await mount({ sidecar_status: () => answer.promise });
    const loads = () => core.callsOf("sidecar_status").length;
    expect(loads()).toBe(1);
    act(() => window.dispatchEvent(new Event("focus")));
    expect(loads()).toBe(1);
    await act(async () => {
      answer.resolve(sidecarsAnswer(outdated));
      await flush(5);
    });
    expect(screen.getByRole("button", { name: "Update sidecar" })).toBeInTheDocument();
    answer = deferred<unknown>();
    act(() => window.dispatchEvent(new Event(SIDECAR_STATUS_CHANGED)));
    expect(loads()).toBe(2);
    await act(async () => {
      answer.reject("settings unreadable");
      await flush(5);
    });
    expect(screen.queryByRole("button", { name: "Update sidecar" })).toBeNull();
    expect(errors).toHaveBeenCalledWith("sidecarStatus failed:", "settings unreadable");
  });
});

describe("DegradedBanner", () => {
  it("shows nothing unless degraded with an alert", async () => {
    await mount();
    warn("disk-low", "low");
    expect(banner()).toBeNull();
    resume();
    expect(banner()).toHaveTextContent("Warning: Disk low");
    expect(banner()).not.toHaveClass("is-crit");
  });

  it("names a lost source first and counts the others", async () => {
    await mount();
    resume();
    warn("disk-low", "1 GB left");
    warn("source-lost", "xterm 2 closed");
    warn("audio-unavailable", "no sink");
    const alert = banner() as HTMLElement;
    expect(within(alert).getByText("Critical: Source lost +2 more")).toBeInTheDocument();
    expect(within(alert).getByText("xterm 2 closed")).toHaveAttribute("title", "xterm 2 closed");
    expect(alert).toHaveClass("degraded-banner", "is-crit");
    expect(badge()).toHaveTextContent(/^Source lost/);
    expect(within(alert).queryByRole("button", { name: "Open System Settings" })).toBeNull();
  });

  it("a lost permission behind a disk warning is the banner's, not the badge's, with its settings button", async () => {
    const { core } = await mount();
    resume();
    warn("disk-low", "1 GB left");
    warn("screen-permission-lost", "Velto can no longer record your screen");
    const alert = banner() as HTMLElement;
    expect(within(alert).getByText("Critical: Screen Recording permission lost +1 more")).toBeInTheDocument();
    expect(badge()).toHaveTextContent(/^Disk low/);
    await userEvent.click(within(alert).getByRole("button", { name: "Open System Settings" }));
    expect(core.callsOf("open_screen_recording_settings")).toHaveLength(1);
  });

  it("Open Record asks for the tab; Dismiss keeps only the trade-capture warning", async () => {
    const { onOpenRecord } = await mount();
    warn("trade-capture-down", "Port 8765 is in use");
    resume();
    warn("disk-low", "1 GB left");
    await userEvent.click(within(banner() as HTMLElement).getByRole("button", { name: "Open Record" }));
    expect(onOpenRecord).toHaveBeenCalledTimes(1);
    await userEvent.click(within(banner() as HTMLElement).getByRole("button", { name: "Dismiss" }));
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail: "Port 8765 is in use" }]);
    expect(banner()).toHaveTextContent("Critical: Trade capture downPort 8765 is in use");
  });
});
