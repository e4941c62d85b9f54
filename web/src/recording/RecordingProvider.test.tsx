import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import { ToastProvider } from "../shared/toast";
import { INTEGRATIONS_TAB_REQUESTED } from "../shared/windowNotices";
import { makeSidecar, sidecarsAnswer, tradovateSettingsText, tradovateStatusText } from "../test/coreRecords";
import { type Handler, JsonText, deferred, flush, installFakeCore } from "../test/fakeCore";
import { RecordingProbe, recording } from "../test/recordingProbe";
import { ACTIVE_POLL_MS, PERMISSION_POLL_MS, RecordingProvider, useRecording } from "./RecordingProvider";

const SOURCES = [
  { id: "monitor-1", label: "DP-1", kind: "monitor" as const },
  { id: "window:4194311", label: "Chart — MNQ", kind: "window" as const },
];

const NO_TRADOVATE = {
  tradovate_status: () =>
    new JsonText(tradovateStatusText({ connected: false, authorized: false, error: null, marketData: null })),
  tradovate_get_settings: () => new JsonText(tradovateSettingsText({ enabled: false, environment: "demo", accounts: [] })),
};
const LIVE_SIDECAR = { sidecar_liveness: () => sidecarsAnswer([makeSidecar({ platform: "sierra", live: true, heartbeats: true })]) };
const NO_SIDECAR = { sidecar_liveness: () => sidecarsAnswer([makeSidecar({ platform: "sierra" })]) };

function Probe() {
  const rec = useRecording();
  return <output>{`${rec.status}|${rec.severity}|${rec.elapsedSecs}|${rec.permission}`}</output>;
}

async function mount(handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    recording_active: () => false,
    open_warnings: () => [],
    screen_permission_status: () => true,
    ...NO_TRADOVATE,
    ...LIVE_SIDECAR,
    start_recording: ({ sourceIds }) => sourceIds,
    stop_recording: () => null,
    ...handlers,
  });
  const view = render(
    <ToastProvider>
      <RecordingProvider>
        <Probe />
        <RecordingProbe />
      </RecordingProvider>
    </ToastProvider>,
  );
  await act(() => flush(5));
  return { core, view };
}

const probe = () => document.querySelector("output")?.textContent;
const toasts = () => [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast--", ""), t.querySelector(".toast-message")?.textContent]);
const deliver = (name: string, payload: unknown) => act(() => coreEvents.deliver(name, JSON.stringify(payload)));
const select = () => act(() => recording.current.setSelection(SOURCES));

afterEach(() => {
  vi.useRealTimers();
});

describe("start of the provider", () => {
  it("counts a running recording from when the page learned of it, every second", async () => {
    vi.useFakeTimers();
    await mount({ recording_active: () => true });
    expect(probe()).toBe("recording|warn|0|granted");
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(recording.current.elapsedSecs).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(recording.current.elapsedSecs).toBe(3);
  });

  it("the 5 s poll overrides what an event said", async () => {
    vi.useFakeTimers();
    let active = false;
    await mount({ recording_active: () => active });
    deliver("recording://resumed", { resumed: [SOURCES[0]], skipped: [] });
    expect(recording.current.active).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(ACTIVE_POLL_MS));
    expect(recording.current.active).toBe(false);
    expect(recording.current.elapsedSecs).toBe(0);
    active = true;
    await act(() => vi.advanceTimersByTimeAsync(ACTIVE_POLL_MS));
    expect(recording.current.status).toBe("recording");
  });

  it("opens the warnings the core raised before the page listened, without a toast", async () => {
    const detail = "Trade capture is unavailable — the local port is in use by another program.";
    await mount({ open_warnings: () => [{ kind: "trade-capture-down", detail }] });
    expect(probe()).toBe("degraded|crit|0|granted");
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail }]);
    expect(toasts()).toEqual([]);
    // An event of the kind after it replaces the detail in place, as events do.
    deliver("recording://warning", { kind: "disk-low", detail: "low" });
    deliver("recording://warning", { kind: "trade-capture-down", detail: "again" });
    expect(recording.current.alerts.map((a) => a.detail)).toEqual(["again", "low"]);
    act(() => recording.current.dismissAlerts());
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail: "again" }]);
  });

  it("watches a denied permission every 3 s until it is granted, then asks for a restart", async () => {
    vi.useFakeTimers();
    let granted = false;
    const { core } = await mount({ screen_permission_status: () => granted });
    expect(recording.current.permission).toBe("denied");
    await act(() => vi.advanceTimersByTimeAsync(PERMISSION_POLL_MS));
    expect(core.callsOf("screen_permission_status")).toHaveLength(2);
    granted = true;
    await act(() => vi.advanceTimersByTimeAsync(PERMISSION_POLL_MS));
    expect(recording.current.permission).toBe("needs-restart");
    await act(() => vi.advanceTimersByTimeAsync(PERMISSION_POLL_MS * 3));
    expect(core.callsOf("screen_permission_status")).toHaveLength(3);
  });

  it("writes failed first reads to the console and changes nothing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount({
      recording_active: () => {
        throw "core gone";
      },
      screen_permission_status: () => {
        throw "no answer";
      },
      open_warnings: () => {
        throw "not known";
      },
    });
    expect(probe()).toBe("idle|warn|0|granted");
    expect(errors).toHaveBeenCalledWith("recordingActive failed:", "core gone");
    expect(errors).toHaveBeenCalledWith("screenPermissionStatus failed:", "no answer");
    expect(errors).toHaveBeenCalledWith("openWarnings failed:", "not known");
  });

  it("ending the provider ends its subscriptions and timers", async () => {
    vi.useFakeTimers();
    const { core, view } = await mount({ recording_active: () => true });
    const before = coreEvents.subscriberCount("recording://warning");
    view.unmount();
    expect(coreEvents.subscriberCount("recording://warning")).toBe(before - 1);
    const polls = core.callsOf("recording_active").length;
    await act(() => vi.advanceTimersByTimeAsync(ACTIVE_POLL_MS * 2));
    expect(core.callsOf("recording_active")).toHaveLength(polls);
  });

  it("useRecording outside the provider fails with its text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useRecording must be used within <RecordingProvider>");
  });
});

describe("core events", () => {
  it("a resume selects the resumed sources, records the start and counts against the total", async () => {
    const { core } = await mount();
    deliver("recording://resumed", { resumed: [], skipped: [{ label: "Chart" }] });
    expect(recording.current.active).toBe(false);
    deliver("recording://resumed", { resumed: SOURCES, skipped: [{ label: "DOM" }] });
    expect(recording.current.selectedSources).toEqual(SOURCES);
    expect(recording.current.status).toBe("recording");
    expect(core.tracked()).toEqual([{ event: "recording_started", props: { source_count: 2, resumed: true } }]);
    expect(toasts()).toEqual([["success", "Resumed 2 of 3 sources — skipped DOM"]]);
  });

  it("warnings open alerts with their label's tone; screen-permission only sets the permission", async () => {
    await mount();
    deliver("recording://warning", { kind: "screen-permission", detail: "allow it" });
    expect(recording.current.permission).toBe("denied");
    expect(recording.current.alerts).toEqual([]);
    deliver("recording://warning", { kind: "disk-low", detail: "1.2 GB left" });
    deliver("recording://warning", { kind: "source-stalled", detail: "DP-1 stopped writing" });
    deliver("recording://warning", { kind: "disk-low", detail: "0.9 GB left" });
    expect(recording.current.alerts).toEqual([
      { kind: "disk-low", detail: "0.9 GB left" },
      { kind: "source-stalled", detail: "DP-1 stopped writing" },
    ]);
    expect(toasts()).toEqual([
      ["warn", "Disk low — 1.2 GB left"],
      ["error", "Source lost — DP-1 stopped writing"],
      ["warn", "Disk low — 0.9 GB left"],
    ]);
    deliver("recording://warning-cleared", { kind: "source-stalled" });
    deliver("recording://warning-cleared", { kind: "source-minimized" });
    expect(recording.current.alerts).toEqual([{ kind: "disk-low", detail: "0.9 GB left" }]);
  });

  it("a permission already waiting for a restart stays so", async () => {
    await mount();
    deliver("permission://screen-granted", null);
    deliver("recording://warning", { kind: "screen-permission", detail: "" });
    expect(recording.current.permission).toBe("needs-restart");
  });

  it("source events set and clear each source's health with their toasts", async () => {
    await mount();
    const src = { source_id: "window:4194311", label: "Chart — MNQ" };
    deliver("recording://source-down", src);
    expect(recording.current.sourceStatus).toEqual({ "window:4194311": "reconnecting" });
    deliver("recording://source-restored", src);
    expect(recording.current.sourceStatus).toEqual({});
    deliver("recording://source-removed", src);
    expect(recording.current.sourceStatus).toEqual({ "window:4194311": "lost" });
    expect(toasts()).toEqual([
      ["warn", "Reconnecting to Chart — MNQ…"],
      ["success", "Reconnected to Chart — MNQ"],
      ["error", "Lost Chart — MNQ — stopped trying to reconnect"],
    ]);
  });

  it("a stop the page did not ask for records the backend with no duration", async () => {
    const { core } = await mount();
    deliver("recording://warning", { kind: "trade-capture-down", detail: "port 8765 in use" });
    deliver("recording://warning", { kind: "disk-low", detail: "low" });
    deliver("recording://stopped", null);
    expect(core.tracked()).toEqual([{ event: "recording_stopped", props: { duration_secs: null, stop_reason: "backend" } }]);
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail: "port 8765 in use" }]);
    expect(recording.current.status).toBe("degraded");
  });
});

describe("start", () => {
  it("with a platform: clears the old alerts, sends the ids in order, records and toasts", async () => {
    const { core } = await mount();
    deliver("recording://warning", { kind: "trade-capture-down", detail: "port taken" });
    deliver("recording://warning", { kind: "audio-unavailable", detail: "no sink" });
    select();
    await act(() => recording.current.start());
    expect(core.callsOf("start_recording").map((c) => c.args)).toEqual([{ sourceIds: ["monitor-1", "window:4194311"] }]);
    expect(recording.current.active).toBe(true);
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail: "port taken" }]);
    expect(recording.current.busy).toBe(false);
    expect(core.tracked()).toEqual([{ event: "recording_started", props: { source_count: 2, resumed: false } }]);
    expect(toasts().at(-1)).toEqual(["success", "Recording started"]);
  });

  it("is busy while it runs", async () => {
    const answer = deferred<string[]>();
    await mount({ start_recording: () => answer.promise });
    select();
    let done!: Promise<void>;
    act(() => {
      done = recording.current.start();
    });
    await act(() => flush(5));
    expect(recording.current.busy).toBe(true);
    await act(async () => {
      answer.resolve(["monitor-1"]);
      await done;
    });
    expect(recording.current.busy).toBe(false);
  });

  it.each([
    ["disk space", "Not enough disk space on the recording drive", "disk-low", "Disk low"],
    ["an encoder", "H.264 encoder error: no device", "no-hw-encoder", "No encoder"],
    ["anything else", "window 0x400007 is gone", "source-lost", "Source lost"],
  ])("a failure naming %s opens its alert, degrades the idle page and is passed on", async (_, text, kind, label) => {
    await mount({
      start_recording: () => {
        throw text;
      },
    });
    select();
    let failure: unknown;
    await act(() => recording.current.start().catch((e: unknown) => (failure = e)));
    expect(failure).toBe(text);
    expect(recording.current.alerts).toEqual([{ kind, detail: text }]);
    expect(recording.current.status).toBe("degraded");
    expect(recording.current.active).toBe(false);
    expect(toasts()).toEqual([["error", `Couldn't start — ${label}`]]);
    // The core's warning for the same failure is the same alert.
    deliver("recording://warning", { kind, detail: text });
    expect(recording.current.alerts).toHaveLength(1);
    act(() => recording.current.dismissAlerts());
    expect(recording.current.status).toBe("armed");
  });

  it("without a platform asks first; Open Integrations starts nothing and records nothing", async () => {
    const { core } = await mount(NO_SIDECAR);
    const requested = vi.fn();
    window.addEventListener(INTEGRATIONS_TAB_REQUESTED, requested);
    select();
    let done!: Promise<void>;
    act(() => {
      done = recording.current.start();
    });
    await act(() => flush(5));
    const dialog = screen.getByRole("dialog", { name: "No trading platform is connected" });
    expect(dialog).toHaveTextContent(
      "Velto will record your screens, but no trades will be detected — so no clips will be cut. Connect your platform first, or record anyway.",
    );
    await userEvent.click(screen.getByRole("button", { name: "Open Integrations" }));
    await act(() => done);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(requested).toHaveBeenCalledTimes(1);
    expect(core.callsOf("start_recording")).toEqual([]);
    expect(core.tracked()).toEqual([]);
    expect(recording.current.busy).toBe(false);
    window.removeEventListener(INTEGRATIONS_TAB_REQUESTED, requested);
  });

  it("Escape answers the question as Open Integrations; Record anyway records and starts", async () => {
    const { core } = await mount(NO_SIDECAR);
    select();
    let done!: Promise<void>;
    act(() => {
      done = recording.current.start();
    });
    await act(() => flush(5));
    await userEvent.keyboard("{Escape}");
    await act(() => done);
    expect(core.callsOf("start_recording")).toEqual([]);
    act(() => {
      done = recording.current.start();
    });
    await act(() => flush(5));
    await userEvent.click(screen.getByRole("button", { name: "Record anyway" }));
    await act(() => done);
    expect(core.tracked()[0]).toEqual({ event: "feature_used", props: { feature: "recorded_without_platform" } });
    expect(core.callsOf("start_recording")).toHaveLength(1);
    expect(recording.current.active).toBe(true);
  });

  it.each([
    ["a sidecar status that can't be read", { sidecar_liveness: () => Promise.reject("settings unreadable") }],
    [
      "a ready Tradovate link",
      {
        ...NO_SIDECAR,
        tradovate_status: () =>
          new JsonText(tradovateStatusText({ connected: true, authorized: true, error: null, marketData: null })),
        tradovate_get_settings: () =>
          new JsonText(tradovateSettingsText({ enabled: true, environment: "demo", accounts: ["DEMO123"] })),
      },
    ],
  ])("%s never asks", async (_, handlers) => {
    const { core } = await mount(handlers as Record<string, Handler>);
    select();
    await act(() => recording.current.start());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("start_recording")).toHaveLength(1);
  });
});

describe("stop", () => {
  async function startRecording(stopRecording?: Handler) {
    vi.useFakeTimers();
    const mounted = await mount(stopRecording ? { stop_recording: stopRecording } : {});
    deliver("recording://warning", { kind: "trade-capture-down", detail: "port taken" });
    select();
    await act(() => recording.current.start());
    await act(() => vi.advanceTimersByTimeAsync(4400));
    deliver("recording://source-down", { source_id: "monitor-1", label: "DP-1" });
    deliver("recording://warning", { kind: "disk-low", detail: "low" });
    return mounted;
  }

  const endState = () => ({
    active: recording.current.active,
    elapsed: recording.current.elapsedSecs,
    alerts: recording.current.alerts,
    sourceStatus: recording.current.sourceStatus,
    status: recording.current.status,
  });
  const ENDED = {
    active: false,
    elapsed: 0,
    alerts: [{ kind: "trade-capture-down", detail: "port taken" }],
    sourceStatus: {},
    status: "degraded",
  };

  it("the event after the answer records the user's stop without a duration", async () => {
    const { core } = await startRecording();
    await act(() => recording.current.stop());
    expect(endState()).toEqual(ENDED);
    expect(toasts().at(-1)).toEqual(["info", "Recording stopped"]);
    deliver("recording://stopped", null);
    expect(endState()).toEqual(ENDED);
    expect(core.tracked().at(-1)).toEqual({ event: "recording_stopped", props: { duration_secs: null, stop_reason: "user" } });
  });

  it("the event before the answer records the user's stop with its duration", async () => {
    const answer = deferred<null>();
    const { core } = await startRecording(() => answer.promise);
    let done!: Promise<void>;
    act(() => {
      done = recording.current.stop();
    });
    deliver("recording://stopped", null);
    expect(core.tracked().at(-1)).toEqual({ event: "recording_stopped", props: { duration_secs: 4, stop_reason: "user" } });
    await act(async () => {
      answer.resolve(null);
      await done;
    });
    expect(endState()).toEqual(ENDED);
    // A later stop by the core is the backend's again.
    deliver("recording://stopped", null);
    expect(core.tracked().at(-1)).toEqual({ event: "recording_stopped", props: { duration_secs: null, stop_reason: "backend" } });
  });

  it("a failed stop toasts, passes the failure on and forgets the stop reason", async () => {
    const { core } = await startRecording(() => {
      throw "capture thread hung";
    });
    let failure: unknown;
    await act(() => recording.current.stop().catch((e: unknown) => (failure = e)));
    expect(failure).toBe("capture thread hung");
    expect(recording.current.active).toBe(true);
    expect(toasts().at(-1)).toEqual(["error", "Couldn't stop — capture thread hung"]);
    deliver("recording://stopped", null);
    expect(core.tracked().at(-1)).toMatchObject({ props: { stop_reason: "backend" } });
  });

  it("dismissing keeps only the trade-capture warning", async () => {
    await startRecording();
    act(() => recording.current.dismissAlerts());
    expect(recording.current.alerts).toEqual([{ kind: "trade-capture-down", detail: "port taken" }]);
    expect(recording.current.status).toBe("degraded");
  });
});
