import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import type { MonitorListItem, Settings, SourceOrderEntry, WindowListItem } from "../bridge/types";
import {
  devicesAnswer,
  makeMonitor,
  makeSidecar,
  makeWindow,
  monitorsAnswer,
  orderEntriesAnswer,
  orderItemsAnswer,
  settingsAnswer,
  sidecarsAnswer,
  windowsAnswer,
} from "../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { FRAME_HANDLERS, FrameProviders } from "../test/frameFixtures";
import { RecordingProbe, recording } from "../test/recordingProbe";
import { IDENTIFY_PAUSE_MS, RecordView, SOURCE_REFRESH_MS } from "./RecordView";

// No pause between input steps: the tests run on a busy machine too.
const ui = () => userEvent.setup({ delay: null });

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36";
const MONITORS = [makeMonitor({ index: 1, name: "DP-1" }), makeMonitor({ index: 2, name: "HDMI-1", ordinal: 2 })];
const WINDOWS = [makeWindow({ hwnd: 4194311, title: "xterm one" }), makeWindow({ hwnd: 4194400, title: "xterm two" })];

interface Lists {
  monitors: MonitorListItem[];
  windows: WindowListItem[];
}

async function mount(handlers: Record<string, Handler> = {}, lists: Lists = { monitors: MONITORS, windows: WINDOWS }) {
  const core = installFakeCore({
    ...FRAME_HANDLERS,
    sidecar_liveness: () => sidecarsAnswer([makeSidecar({ platform: "sierra", live: true })]),
    start_recording: ({ sourceIds }) => sourceIds,
    stop_recording: () => null,
    list_monitors: () => monitorsAnswer(lists.monitors),
    list_windows: () => windowsAnswer(lists.windows),
    source_order: () => orderItemsAnswer([]),
    saved_source_order: () => orderEntriesAnswer([]),
    set_settings: () => null,
    identify_monitors: () => null,
    list_audio_input_devices: () => devicesAnswer([{ id: "alsa_input.usb", name: "USB Mic" }]),
    desktop_capture: () => ({ windows_unavailable: null, notes: [], hotkey_note: null }),
    ...handlers,
  });
  const view = render(
    <FrameProviders>
      <RecordingProbe />
      <RecordView userAgent={LINUX_UA} />
    </FrameProviders>,
  );
  await settle();
  return { core, view, lists };
}

const settle = () => act(() => flush(10));
const ids = () => recording.current.selectedSources.map((s) => s.id);
const chipLabels = () => [...document.querySelectorAll(".feed-chip")].map((c) => c.querySelector(".feed-chip-label")?.textContent);
const status = () => document.querySelector(".rec-status")?.textContent;
const tick = (name: string) => ui().click(screen.getByRole("checkbox", { name }));
const deliver = (name: string, payload: unknown) => act(() => coreEvents.deliver(name, JSON.stringify(payload)));
const lastSettings = (core: { callsOf: (c: string) => { args: Record<string, unknown> }[] }) =>
  core.callsOf("set_settings").at(-1)?.args.settings as Settings;

afterEach(() => {
  vi.useRealTimers();
});

describe("the lists", () => {
  it("are asked for at once and every 3 s", async () => {
    vi.useFakeTimers();
    const { core } = await mount();
    expect(core.callsOf("list_monitors")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(SOURCE_REFRESH_MS));
    expect(core.callsOf("list_monitors")).toHaveLength(2);
    expect(core.callsOf("list_windows")).toHaveLength(2);
  });

  it("show monitors and windows; rows tick by click but not from the nickname or the star", async () => {
    await mount();
    const rows = screen.getAllByTestId("mon-row");
    expect(rows).toHaveLength(2);
    expect(rows.map((r) => r.querySelector(".rec-ordinal")?.getAttribute("title"))).toEqual(["Monitor 1", "Monitor 2"]);
    expect(rows[0]).toHaveTextContent("1DP-1+ name this monitor1920×1080★");
    expect(screen.getByRole("checkbox", { name: "xterm two" })).toBeInTheDocument();
    expect(status()).toBe("Select at least one source");
    expect(screen.getByRole("button", { name: "Start recording" })).toBeDisabled();

    await ui().click(rows[1] as HTMLElement);
    await tick("DP-1");
    await ui().click(screen.getByText("xterm two"));
    expect(ids()).toEqual(["monitor-2", "monitor-1", "window:4194400"]);
    expect(status()).toBe("3 sources selected");
    expect(chipLabels()).toEqual(["HDMI-1", "DP-1", "xterm two"]);
    await ui().click(within(rows[0] as HTMLElement).getByRole("button", { name: "Name this monitor" }));
    await ui().keyboard("{Escape}");
    await ui().click(within(rows[0] as HTMLElement).getByRole("button", { name: "Favorite DP-1" }));
    expect(ids()).toEqual(["monitor-2", "monitor-1", "window:4194400"]);
    await tick("DP-1");
    expect(status()).toBe("2 sources selected");
  });

  it("empty lists say so; Refresh sources asks again", async () => {
    const { core } = await mount({}, { monitors: [], windows: [] });
    expect(screen.getByText("No monitors detected.")).toBeInTheDocument();
    expect(screen.getByText("No capturable windows found.")).toBeInTheDocument();
    await ui().click(screen.getByRole("button", { name: "Refresh sources" }));
    expect(core.callsOf("list_windows")).toHaveLength(2);
  });

  it("a desktop without window capture says why in place of the windows, and names a source it asked for again", async () => {
    const reason = "Windows can't be recorded on this desktop: its screen sharing offers whole monitors only.";
    const note = "The desktop no longer accepted the saved permission to record HEADLESS-1, so it asked again.";
    await mount(
      { desktop_capture: () => ({ windows_unavailable: reason, notes: [note], hotkey_note: null }) },
      { monitors: MONITORS, windows: [] },
    );
    expect(screen.getByTestId("windows-unavailable")).toHaveTextContent(reason);
    expect(screen.queryByText("No capturable windows found.")).toBeNull();
    expect(screen.getByText(note)).toBeInTheDocument();
  });

  it("without the permission the gate stands alone and nothing is polled", async () => {
    vi.useFakeTimers();
    const { core } = await mount({ screen_permission_status: () => false });
    expect(screen.getByText("Allow Velto to record your screen")).toBeInTheDocument();
    expect(screen.queryByText("Monitors")).toBeNull();
    const asked = core.callsOf("list_monitors").length;
    await act(() => vi.advanceTimersByTimeAsync(SOURCE_REFRESH_MS * 2));
    expect(core.callsOf("list_monitors")).toHaveLength(asked);
  });

  it("each answer reconciles: a closed window goes at once, a missing monitor at its second miss; nothing while recording", async () => {
    const { lists } = await mount();
    for (const name of ["DP-1", "HDMI-1", "xterm one"]) await tick(name);
    const refresh = async () => {
      await ui().click(screen.getByRole("button", { name: "Refresh sources" }));
      await settle();
    };
    lists.monitors = [MONITORS[0] as MonitorListItem];
    lists.windows = [];
    await refresh();
    expect(ids()).toEqual(["monitor-1", "monitor-2"]);
    await refresh();
    expect(ids()).toEqual(["monitor-1"]);

    // While recording a vanished source stays, with its health on the chip.
    lists.monitors = MONITORS;
    lists.windows = WINDOWS;
    await refresh();
    await tick("xterm two");
    await ui().click(screen.getByRole("button", { name: "Start recording" }));
    await settle();
    const chipsTitle = () => (document.querySelector(".rec-chips") as HTMLElement).textContent;
    expect(chipsTitle()).toMatch(/^Recording now/);
    expect(status()).toBe("Recording in progress");
    lists.windows = [];
    await refresh();
    deliver("recording://source-down", { source_id: "window:4194400", label: "xterm two" });
    expect(ids()).toEqual(["monitor-1", "window:4194400"]);
    expect(document.querySelector(".feed-chip--reconnecting")).toHaveTextContent("xterm two · reconnecting…");
    // Ticking still changes the selection, not the recording.
    await tick("HDMI-1");
    expect(ids()).toEqual(["monitor-1", "window:4194400", "monitor-2"]);
    await ui().click(screen.getByRole("button", { name: "Stop recording" }));
    await settle();
    deliver("recording://stopped", { stop_reason: "user" });
    await settle();
    expect(ids()).toEqual(["monitor-1", "monitor-2"]);
    expect(chipsTitle()).toMatch(/^Armed/);
  });
});

describe("feed order", () => {
  const item = (source_id: string, device_path: string) => ({
    position: 0,
    source_id,
    kind: "monitor" as const,
    process_name: null,
    keyword: null,
    device_path,
  });

  it("chips follow the order answer; a drag saves the merged order while monitor answers wait, then asks for the order again", async () => {
    const write: Deferred = deferred();
    const saved: SourceOrderEntry[] = [
      { kind: "monitor", device_path: "randr:DP-9#edid1:1" },
      { kind: "monitor", device_path: MONITORS[0]?.device_path as string },
    ];
    const { core, lists } = await mount({
      source_order: () => orderItemsAnswer([item("monitor-2", "p2"), item("monitor-1", "p1")]),
      saved_source_order: () => orderEntriesAnswer(saved),
      get_settings: () => settingsAnswer({ source_order: saved }),
      set_source_order: () => write.promise,
      clear_source_order: () => null,
    });
    await tick("xterm one");
    await tick("DP-1");
    await tick("HDMI-1");
    expect(chipLabels()).toEqual(["HDMI-1", "DP-1", "xterm one"]);
    const chips = [...document.querySelectorAll(".feed-chip")];
    fireEvent.dragStart(chips[2] as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.dragOver(chips[0] as Element);
    fireEvent.drop(chips[0] as Element);
    expect(core.callsOf("set_source_order")[0]?.args.entries).toEqual([
      { kind: "monitor", device_path: "randr:DP-9#edid1:1" },
      { kind: "window", process_name: "xterm", keyword: "xterm one" },
      { kind: "monitor", device_path: MONITORS[1]?.device_path },
      { kind: "monitor", device_path: MONITORS[0]?.device_path },
    ]);
    // A monitor answer during the write is dropped.
    lists.monitors = [MONITORS[0] as MonitorListItem];
    await ui().click(screen.getByRole("button", { name: "Refresh sources" }));
    await settle();
    expect(screen.getAllByTestId("mon-row")).toHaveLength(2);
    const ordersBefore = core.callsOf("source_order").length;
    act(() => write.resolve(null));
    await settle();
    expect(core.callsOf("source_order")).toHaveLength(ordersBefore + 1);
    await ui().click(screen.getByRole("button", { name: "Automatic order" }));
    await settle();
    expect(core.callsOf("clear_source_order")).toHaveLength(1);
    expect(core.callsOf("source_order")).toHaveLength(ordersBefore + 2);
  });

  it("a drag of chips that can't be named saves nothing", async () => {
    const bare = [makeMonitor({ index: 1, device_path: null }), makeMonitor({ index: 2, device_path: null })];
    const { core } = await mount({ set_source_order: () => null }, { monitors: bare, windows: [] });
    await tick("DP-1");
    await tick("DP-2");
    const chips = [...document.querySelectorAll(".feed-chip")];
    fireEvent.dragStart(chips[1] as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.dragOver(chips[0] as Element);
    fireEvent.drop(chips[0] as Element);
    expect(core.callsOf("set_source_order")).toHaveLength(0);
    expect(chipLabels()).toEqual(["DP-1", "DP-2"]);
  });
});

describe("tools and settings", () => {
  it("Identify shows the numbers and can't be pressed again for 2.5 s", async () => {
    vi.useFakeTimers();
    const { core } = await mount();
    const identify = screen.getByRole("button", { name: "Identify" });
    fireEvent.click(identify);
    await settle();
    expect(core.callsOf("identify_monitors")).toHaveLength(1);
    expect(identify).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(IDENTIFY_PAUSE_MS - 50));
    expect(identify).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(identify).toBeEnabled();
  });

  it("sound rows write the whole settings copy; the devices are listed once the microphone goes on", async () => {
    const { core } = await mount({ get_settings: () => settingsAnswer({ tag_hotkey: "Ctrl+Alt+M" }) });
    expect(core.callsOf("list_audio_input_devices")).toHaveLength(0);
    expect(screen.queryByRole("combobox", { name: "Microphone device" })).toBeNull();
    await ui().click(screen.getByRole("checkbox", { name: /Record desktop audio/ }));
    expect(lastSettings(core)).toMatchObject({ record_desktop_audio: true, tag_hotkey: "Ctrl+Alt+M" });
    await ui().click(screen.getByRole("checkbox", { name: /Record microphone/ }));
    await settle();
    expect(core.callsOf("list_audio_input_devices")).toHaveLength(1);
    const device = screen.getByRole("combobox", { name: "Microphone device" }) as HTMLSelectElement;
    expect([...device.options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "Default microphone"],
      ["alsa_input.usb", "USB Mic"],
    ]);
    await ui().selectOptions(device, "alsa_input.usb");
    await ui().selectOptions(device, "");
    expect(lastSettings(core)).toEqual({
      ...JSON.parse(settingsAnswer({ tag_hotkey: "Ctrl+Alt+M" }).text),
      record_desktop_audio: true,
      record_microphone: true,
      microphone_device_id: "",
    });
  });

  it("a star adds a favourite and the second press removes it, each saved", async () => {
    const { core } = await mount();
    const star = () => screen.getByRole("button", { name: "Favorite xterm one" });
    await ui().click(star());
    expect(star()).toHaveAttribute("aria-pressed", "true");
    expect(lastSettings(core).favorites).toEqual([expect.objectContaining({ kind: "window", process_name: "xterm", keyword: "xterm one" })]);
    // The same process and keyword star the other xterm only if its title holds the keyword.
    expect(screen.getByRole("button", { name: "Favorite xterm two" })).toHaveAttribute("aria-pressed", "false");
    await ui().click(star());
    expect(star()).toHaveAttribute("aria-pressed", "false");
    expect(lastSettings(core).favorites).toEqual([]);
  });

  it("with the settings unreadable the sound rows are disabled and a star stays in the view only", async () => {
    const { core } = await mount({
      get_settings: () => {
        throw "settings unreadable";
      },
    });
    expect(screen.getByRole("checkbox", { name: /Record desktop audio/ })).toBeDisabled();
    await ui().click(screen.getByRole("button", { name: "Favorite DP-1" }));
    expect(screen.getByRole("button", { name: "Favorite DP-1" })).toHaveAttribute("aria-pressed", "true");
    expect(core.callsOf("set_settings")).toHaveLength(0);
  });

  it("a nickname is saved once for Enter then blur and the lists are fetched again", async () => {
    const { core } = await mount({ set_source_alias: () => null });
    const before = core.callsOf("list_monitors").length;
    const row = screen.getAllByTestId("mon-row")[0] as HTMLElement;
    await ui().click(within(row).getByRole("button", { name: "Name this monitor" }));
    await ui().keyboard(" Left {Enter}");
    await settle();
    expect(core.callsOf("set_source_alias").map((c) => c.args.alias)).toEqual([
      expect.objectContaining({ kind: "monitor", monitor_index: 1, nickname: "Left" }),
    ]);
    expect(core.callsOf("list_monitors")).toHaveLength(before + 1);
    expect(ids()).toEqual([]);
  });
});

describe("on a Mac", () => {
  it("the sound rows are off and say why, and no device is listed", async () => {
    const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15";
    const core = installFakeCore({
      ...FRAME_HANDLERS,
      get_settings: () => settingsAnswer({ record_microphone: true, record_desktop_audio: true }),
      list_monitors: () => monitorsAnswer(MONITORS),
      list_windows: () => windowsAnswer([]),
      source_order: () => orderItemsAnswer([]),
      saved_source_order: () => orderEntriesAnswer([]),
    });
    render(
      <FrameProviders>
        <RecordView userAgent={MAC_UA} />
      </FrameProviders>,
    );
    await settle();
    expect(
      screen.getByText("Audio recording isn't available on macOS yet — coming in an update. Video records normally."),
    ).toBeInTheDocument();
    for (const name of [/Record desktop audio/, /Record microphone/]) {
      const box = screen.getByRole("checkbox", { name });
      expect(box).toBeDisabled();
      expect(box).not.toBeChecked();
    }
    expect(screen.getAllByText("not yet available on macOS")).toHaveLength(2);
    expect(screen.queryByRole("combobox", { name: "Microphone device" })).toBeNull();
    expect(core.callsOf("list_audio_input_devices")).toHaveLength(0);
  });
});
