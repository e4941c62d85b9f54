import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import type { FootageDay, FootageSource, Marker, SessionItem } from "../bridge/types";
import {
  daysAnswer,
  footageAnswer,
  markerText,
  markersAnswer,
  orderEntriesAnswer,
  orderItemsAnswer,
  sessionsAnswer,
  settingsAnswer,
} from "../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { ToastProvider } from "../shared/toast";
import { TimelineView } from "./TimelineView";

// No pause between input steps: the tests run on a busy machine too.
const ui = () => userEvent.setup({ delay: null });

// The test zone is America/New_York: on 2024-05-01 local 09:00 is 13:00Z.
const DAY = "2024-05-01";
const span = (session_id: string, start: string, end: string) => ({
  session_id,
  start_ts: `${DAY}T${start}Z`,
  end_ts: `${DAY}T${end}Z`,
});
const SOURCES: FootageSource[] = [
  { source_id: "monitor-1", label: "DP-1", spans: [span("s1", "13:00:00", "14:00:00")] },
  {
    source_id: "monitor-2",
    label: "",
    spans: [span("s1", "13:00:00", "13:33:00"), span("s1", "13:33:12", "14:00:00")],
  },
  { source_id: "window-9", label: "Chart — MNQ 06-25", spans: [span("s2", "15:00:00", "15:10:00")] },
];
const FOOTAGE: FootageDay = { sources: SOURCES };
const marker = (id: string, ts: string, fields: Partial<Marker> = {}): Marker => ({
  id,
  ts,
  note: null,
  clipped: false,
  created_at: ts,
  ...fields,
});
const MARKERS = [
  marker("mk2", `${DAY}T13:47:00.000Z`, { note: "breakout fade" }),
  marker("mk1", `${DAY}T13:10:00.000Z`),
  marker("mk3", `${DAY}T20:00:00.000Z`, { clipped: true }),
];
const SESSIONS: SessionItem[] = [
  {
    session_id: "s1",
    start_ts: `${DAY}T13:00:00Z`,
    end_ts: `${DAY}T14:00:00Z`,
    source_count: 2,
    size_bytes: 1_288_490_189,
    blocked: null,
  },
  {
    session_id: "s2",
    start_ts: `${DAY}T15:00:00Z`,
    end_ts: `${DAY}T15:10:00Z`,
    source_count: 1,
    size_bytes: 524_288_000,
    blocked: "Recording right now — stop the recording first.",
  },
];

function timelineCore(handlers: Record<string, Handler> = {}) {
  return installFakeCore({
    list_footage_days: () => daysAnswer(["2024-04-30", DAY]),
    list_footage: () => footageAnswer(FOOTAGE),
    list_markers: () => markersAnswer(MARKERS),
    list_sessions: () => sessionsAnswer(SESSIONS),
    get_settings: () => settingsAnswer({ lead_in_secs: 30, lead_out_secs: 15 }),
    source_order: () => orderItemsAnswer([]),
    saved_source_order: () => orderEntriesAnswer([]),
    ...handlers,
  });
}

const settle = () => act(() => flush(10));
const mount = async () => {
  const view = render(
    <ToastProvider>
      <TimelineView />
    </ToastProvider>,
  );
  await settle();
  return view;
};
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const rowLabels = () => screen.queryAllByTestId("tl-row").map((r) => r.querySelector(".tl-label")?.textContent);
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const coverage = () => document.querySelector(".tl-coverage")?.textContent;
const generateButton = () => screen.getByRole("button", { name: /^(Generate clip|Generating…)$/ });

async function retype(name: string, text: string) {
  const user = ui();
  await user.clear(field(name));
  if (text !== "") await user.type(field(name), text);
}

describe("days and footage", () => {
  it("opens on the newest day and draws its rows, bars, range and recordings", async () => {
    const core = timelineCore();
    await mount();
    const select = screen.getByRole("combobox", { name: "Day" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["2024-04-30", DAY]);
    expect(select.value).toBe(DAY);
    expect(core.callsOf("list_footage")[0]?.args).toEqual({ date: DAY });
    expect(core.callsOf("list_markers")[0]?.args).toEqual({ date: DAY });
    expect(rowLabels()).toEqual(["DP-1", "monitor-2", "Chart — MNQ 06-25"]);
    // 09:00 local is 9/24 of the day; the 12 s gap draws two bars.
    const bars = within(screen.getAllByTestId("tl-row")[1] as HTMLElement).getAllByTestId("tl-bar");
    expect(bars).toHaveLength(2);
    expect(parseFloat((bars[0] as HTMLElement).style.left)).toBeCloseTo(37.5, 6);
    expect(parseFloat((bars[0] as HTMLElement).style.width)).toBeCloseTo((33 / 1440) * 100, 6);
    expect(field("Start").value).toBe("09:30:00");
    expect(field("End").value).toBe("09:35:00");
    expect(screen.getByText("5m 0s")).toBeInTheDocument();
    expect(coverage()).toBe("✓ covered · 3 sources");
    const overlay = document.querySelector(".tl-range") as HTMLElement;
    expect(parseFloat(overlay.style.left)).toBeCloseTo((9.5 / 24) * 100, 6);
    expect(parseFloat(overlay.style.width)).toBeCloseTo((5 / 1440) * 100, 6);
    expect(screen.getByRole("heading", { name: "Recordings this day" })).toBeInTheDocument();
    const sessions = screen.getAllByTestId("session-row");
    expect(sessions[0]).toHaveTextContent("09:00:00 AM – 10:00:00 AM1h 0m · 2 sources · 1.2 GB");
    expect(sessions[1]).toHaveTextContent("11:00:00 AM – 11:10:00 AM10m · 1 source · 500 MB");
    expect(within(sessions[1] as HTMLElement).getByText("Recording right now — stop the recording first.")).toBeInTheDocument();
    expect(within(sessions[1] as HTMLElement).queryByRole("button")).toBeNull();
    expect(within(sessions[0] as HTMLElement).getByRole("button", { name: "Delete recording 09:00:00 AM" })).toBeInTheDocument();
  });

  it("with nothing recorded: the one option and the empty body; a day without footage says so", async () => {
    timelineCore({ list_footage_days: () => daysAnswer([]) });
    const { unmount } = await mount();
    const select = screen.getByRole("combobox", { name: "Day" }) as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([["", "No recorded days"]]);
    expect(
      screen.getByText(
        "No footage yet. Recorded sessions appear here by day — start a recording and come back to cut clips from any moment.",
      ),
    ).toBeInTheDocument();
    unmount();
    timelineCore({ list_footage: () => footageAnswer({ sources: [] }) });
    await mount();
    expect(screen.getByText("No footage recorded on this day.")).toBeInTheDocument();
    expect(screen.queryByText("Recordings this day")).toBeNull();
  });

  it("a failed days list offers Retry, which jumps to the newest day; a failed footage read offers its own", async () => {
    let daysFail = true;
    let footageFail = true;
    const core = timelineCore({
      list_footage_days: () => {
        if (daysFail) throw "journal locked";
        return daysAnswer(["2024-04-29", DAY]);
      },
      list_footage: () => {
        if (footageFail) throw "index unreadable";
        return footageAnswer(FOOTAGE);
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't load your recorded days.");
    daysFail = false;
    await ui().click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't load footage for this day.");
    expect((screen.getByRole("combobox", { name: "Day" }) as HTMLSelectElement).value).toBe(DAY);
    footageFail = false;
    await ui().click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(rowLabels()).toHaveLength(3);
    expect(core.callsOf("list_footage")).toHaveLength(2);
  });

  it("an answer for a day no longer chosen is dropped; rows stay until the new day's answer", async () => {
    const pending = new Map<string, Deferred>();
    const core = timelineCore({
      list_footage: ({ date }) => {
        const d = deferred();
        pending.set(String(date), d);
        return d.promise;
      },
    });
    await mount();
    act(() => pending.get(DAY)?.resolve(footageAnswer(FOOTAGE)));
    await settle();
    expect(rowLabels()).toHaveLength(3);
    fireEvent.change(screen.getByRole("combobox", { name: "Day" }), { target: { value: "2024-04-30" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Day" }), { target: { value: DAY } });
    await settle();
    expect(core.callsOf("list_footage").map((c) => c.args.date)).toEqual([DAY, "2024-04-30", DAY]);
    // The newest read is for DAY; the late answer of the day left is dropped.
    act(() => pending.get("2024-04-30")?.resolve(footageAnswer({ sources: [] })));
    await settle();
    expect(rowLabels()).toHaveLength(3);
  });

  it("rows follow the saved arrangement, a window row by its label holding the keyword", async () => {
    timelineCore({
      source_order: () =>
        orderItemsAnswer([
          { position: 1, source_id: "monitor-1", kind: "monitor", process_name: null, keyword: null, device_path: "p1" },
          { position: 2, source_id: "monitor-2", kind: "monitor", process_name: null, keyword: null, device_path: "p2" },
        ]),
      saved_source_order: () =>
        orderEntriesAnswer([
          { kind: "window", process_name: "sierra", keyword: "MNQ" },
          { kind: "monitor", device_path: "p2" },
        ]),
    });
    await mount();
    expect(rowLabels()).toEqual(["Chart — MNQ 06-25", "monitor-2", "DP-1"]);
    expect(within(screen.getByRole("group", { name: "Sources to cut" })).getAllByRole("checkbox").map((c) => c.parentElement?.textContent?.trim())).toEqual([
      "Chart — MNQ 06-25",
      "monitor-2",
      "DP-1",
    ]);
  });
});

describe("the range", () => {
  it.each([
    ["9:30", "9:60", "end must be after start", true],
    ["9:30", "9:30", "end must be after start", true],
    ["9:31", "9:34", "⚠ includes a gap — clip will skip it (partial)", false],
    ["10:30", "10:40", "no footage for the selected sources in this range", true],
    ["9:33:02", "9:33:10", "no footage for the selected sources in this range", true],
  ])("Start %j, End %j: %s", async (start, end, line, disabled) => {
    timelineCore();
    await mount();
    // Only monitor-2, which has the gap, stays chosen.
    for (const name of ["DP-1", "Chart — MNQ 06-25"]) await ui().click(screen.getByRole("checkbox", { name }));
    await retype("Start", start);
    await retype("End", end);
    expect(coverage()).toBe(line);
    expect(generateButton()).toHaveProperty("disabled", disabled);
  });

  it("boxes toggle out and back in at the end, faint outside the range; no box chosen disables Generate", async () => {
    timelineCore();
    await mount();
    const box = (name: string) => screen.getByRole("checkbox", { name });
    expect(box("Chart — MNQ 06-25").parentElement).toHaveClass("tl-source--faint");
    expect(box("DP-1").parentElement).not.toHaveClass("tl-source--faint");
    for (const name of ["DP-1", "monitor-2", "Chart — MNQ 06-25"]) await ui().click(box(name));
    expect(coverage()).toBe("no footage for the selected sources in this range");
    expect(generateButton()).toBeDisabled();
    await ui().click(box("DP-1"));
    expect(coverage()).toBe("✓ covered · 1 source");
  });

  it("a press moves Start only; a drag sets both ends, leftward swapped; release and unmount end it", async () => {
    timelineCore();
    const { unmount } = await mount();
    const tracks = document.querySelectorAll<HTMLElement>(".tl-track");
    // A track 2400 px wide from x 100: one pixel is 36 s.
    for (const t of tracks) vi.spyOn(t, "getBoundingClientRect").mockReturnValue(new DOMRect(100, 0, 2400, 26));
    const rows = document.querySelector(".tl-rows") as HTMLElement;
    const at = (hours: number) => 100 + hours * 100;
    fireEvent.pointerDown(rows, { clientX: at(10) });
    expect([field("Start").value, field("End").value]).toEqual(["10:00:00", "09:35:00"]);
    fireEvent.pointerUp(window);
    fireEvent.pointerDown(rows, { clientX: at(11) });
    fireEvent.pointerMove(window, { clientX: at(9.5) });
    expect([field("Start").value, field("End").value]).toEqual(["09:30:00", "11:00:00"]);
    fireEvent.pointerMove(window, { clientX: at(30) });
    expect([field("Start").value, field("End").value]).toEqual(["11:00:00", "24:00:00"]);
    fireEvent.pointerUp(window);
    fireEvent.pointerMove(window, { clientX: at(1) });
    expect(field("Start").value).toBe("11:00:00");
    fireEvent.pointerDown(rows, { clientX: at(2) });
    const removed = vi.spyOn(window, "removeEventListener");
    unmount();
    expect(removed.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(["pointermove", "pointerup"]));
  });

  it("a track without width ignores the press", async () => {
    timelineCore();
    await mount();
    fireEvent.pointerDown(document.querySelector(".tl-rows") as HTMLElement, { clientX: 300 });
    expect(field("Start").value).toBe("09:30:00");
  });
});

describe("markers", () => {
  it("pins sit at their instant with their faces; an expired pin can't be picked or focused but can be deleted", async () => {
    const core = timelineCore({ delete_marker: () => null });
    await mount();
    const pins = screen.getAllByTestId("tl-pin");
    expect(pins.map((p) => p.querySelector(".tl-pin-flag")?.getAttribute("title"))).toEqual([
      "09:10:00",
      "09:47:00 — breakout fade",
      "16:00:00 (footage expired)",
    ]);
    expect(parseFloat((pins[0] as HTMLElement).style.left)).toBeCloseTo(((9 + 1 / 6) / 24) * 100, 6);
    const expired = pins[2]?.querySelector(".tl-pin-flag") as HTMLElement;
    expect(expired).toHaveAttribute("tabindex", "-1");
    expect(pins[2]).toHaveTextContent("✓");
    await ui().click(expired);
    expect(field("Start").value).toBe("09:30:00");
    await ui().click(within(pins[2] as HTMLElement).getByRole("button", { name: "Delete marker" }));
    await settle();
    expect(core.callsOf("delete_marker")[0]?.args).toEqual({ id: "mk3" });
    expect(screen.getAllByTestId("tl-pin")).toHaveLength(2);
  });

  it("Tab reaches a pin and Enter picks it: the lead-in and lead-out around it, its note, the sources there", async () => {
    timelineCore();
    await mount();
    const user = ui();
    (screen.getByRole("combobox", { name: "Day" }) as HTMLElement).focus();
    await user.tab();
    expect(document.activeElement).toHaveAttribute("title", "09:10:00");
    await user.tab();
    await user.tab();
    expect(document.activeElement).toHaveAttribute("title", "09:47:00 — breakout fade");
    await user.keyboard("{Enter}");
    expect([field("Start").value, field("End").value]).toEqual(["09:46:30", "09:47:15"]);
    expect(field("Note").value).toBe("breakout fade");
    expect(coverage()).toBe("✓ covered · 2 sources");
  });

  it("a marker near midnight starts the range at 00:00:00 and defaults apply without settings", async () => {
    timelineCore({
      get_settings: () => {
        throw "settings unreadable";
      },
      list_markers: () => markersAnswer([marker("m0", `${DAY}T04:00:10.000Z`)]),
      list_footage: () => footageAnswer({ sources: [{ source_id: "monitor-1", label: "", spans: [span("s0", "04:00:00", "05:00:00")] }] }),
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    await ui().click(screen.getByRole("button", { name: "00:00:10" }));
    expect([field("Start").value, field("End").value]).toEqual(["00:00:00", "00:00:25"]);
  });

  it("marker-added fetches the chosen day's markers again until the day changes; a failure deletes nothing shown", async () => {
    let list = MARKERS.slice(0, 1);
    const core = timelineCore({
      list_markers: () => markersAnswer(list),
      delete_marker: () => {
        throw "marker is gone";
      },
    });
    await mount();
    expect(screen.getAllByTestId("tl-pin")).toHaveLength(1);
    list = MARKERS;
    act(() => coreEvents.deliver("marker-added", "{}"));
    await settle();
    expect(screen.getAllByTestId("tl-pin")).toHaveLength(3);
    fireEvent.change(screen.getByRole("combobox", { name: "Day" }), { target: { value: "2024-04-30" } });
    await settle();
    expect(coreEvents.subscriberCount("marker-added")).toBe(1);
    act(() => coreEvents.deliver("marker-added", markerText(MARKERS[0] as Marker)));
    await settle();
    expect(core.callsOf("list_markers").map((c) => c.args.date)).toEqual([DAY, DAY, "2024-04-30", "2024-04-30"]);
    await ui().click(screen.getAllByRole("button", { name: "Delete marker" })[0] as HTMLElement);
    await settle();
    expect(toasts()).toEqual(["Couldn't delete marker — marker is gone"]);
    expect(screen.getAllByTestId("tl-pin")).toHaveLength(3);
  });
});

describe("generating", () => {
  it("sends the range in UTC with milliseconds, empties the note and marks the picked marker clipped", async () => {
    const answer = deferred();
    const core = timelineCore({
      generate_retro_clip: () => answer.promise,
      update_marker: () => null,
    });
    await mount();
    await ui().click(screen.getByRole("button", { name: "09:47:00 — breakout fade" }));
    await retype("Note", "  fade the high  ");
    await ui().click(screen.getByRole("checkbox", { name: "DP-1" }));
    await ui().click(screen.getByRole("checkbox", { name: "DP-1" }));
    await ui().click(generateButton());
    expect(generateButton()).toHaveTextContent("Generating…");
    expect(generateButton()).toBeDisabled();
    expect(core.callsOf("generate_retro_clip")[0]?.args).toEqual({
      req: {
        date: DAY,
        start_rfc3339: "2024-05-01T13:46:30.000Z",
        end_rfc3339: "2024-05-01T13:47:15.000Z",
        source_ids: ["monitor-2", "monitor-1"],
        note: "fade the high",
      },
    });
    act(() => answer.resolve("\"tag-1\""));
    await settle();
    expect(toasts()).toEqual(["Clip generated ✓"]);
    expect(field("Note").value).toBe("");
    expect(generateButton()).toHaveTextContent("Generate clip");
    expect(core.callsOf("update_marker")[0]?.args).toEqual({ id: "mk2", note: "fade the high", clipped: true });
    expect(core.callsOf("list_markers")).toHaveLength(2);
    expect(core.tracked()).toContainEqual({ event: "feature_used", props: { feature: "retro_clip_generated" } });
    // The link is gone: another cut marks nothing.
    await ui().click(generateButton());
    await settle();
    expect(core.callsOf("update_marker")).toHaveLength(1);
    expect(core.callsOf("generate_retro_clip")[1]?.args.req).toMatchObject({ note: null });
  });

  it("a partial range says so; a failure shows the core's text and keeps the note", async () => {
    let fail = false;
    const core = timelineCore({
      generate_retro_clip: () => {
        if (fail) throw "no footage for the selected sources at that time";
        return "tag-1";
      },
    });
    await mount();
    await ui().click(screen.getByRole("checkbox", { name: "DP-1" }));
    await retype("Start", "9:32");
    await retype("End", "9:34");
    await ui().click(generateButton());
    await settle();
    expect(toasts()).toEqual(["Clip generated ✓ (partial — gap in range)"]);
    fail = true;
    await retype("Note", "x");
    await ui().click(generateButton());
    await settle();
    expect(toasts()).toContain("Couldn't generate clip — no footage for the selected sources at that time");
    expect(field("Note").value).toBe("x");
    expect(core.callsOf("update_marker")).toHaveLength(0);
  });

  it("an end at the day's end stays 24:00:00 and is sent as the next local midnight", async () => {
    const core = timelineCore({ generate_retro_clip: () => "tag-1" });
    await mount();
    await retype("Start", "23:59:00");
    await retype("End", "24:00:00");
    await ui().click(screen.getByRole("checkbox", { name: "Chart — MNQ 06-25" }));
    expect(coverage()).toBe("no footage for the selected sources in this range");
    expect(core.callsOf("generate_retro_clip")).toHaveLength(0);
    await retype("Start", "9:59:00");
    await ui().click(generateButton());
    await settle();
    expect(field("End").value).toBe("24:00:00");
    expect(core.callsOf("generate_retro_clip")[0]?.args.req).toMatchObject({
      start_rfc3339: "2024-05-01T13:59:00.000Z",
      end_rfc3339: "2024-05-02T04:00:00.000Z",
    });
  });

  it("another day keeps the texts and the note, chooses its own sources and drops the marker link", async () => {
    const core = timelineCore({ generate_retro_clip: () => "tag-1", update_marker: () => null });
    await mount();
    await ui().click(screen.getByRole("button", { name: "09:47:00 — breakout fade" }));
    const before = { session_id: "s0", start_ts: "2024-04-30T13:00:00Z", end_ts: "2024-04-30T14:00:00Z" };
    core.on("list_footage", () => footageAnswer({ sources: [{ source_id: "monitor-1", label: "DP-1", spans: [before] }] }));
    fireEvent.change(screen.getByRole("combobox", { name: "Day" }), { target: { value: "2024-04-30" } });
    await settle();
    expect([field("Start").value, field("End").value, field("Note").value]).toEqual([
      "09:46:30",
      "09:47:15",
      "breakout fade",
    ]);
    expect(screen.getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked)).toEqual([true]);
    await ui().click(generateButton());
    await settle();
    expect(core.callsOf("generate_retro_clip")[0]?.args.req).toMatchObject({ date: "2024-04-30", source_ids: ["monitor-1"] });
    expect(core.callsOf("update_marker")).toHaveLength(0);
  });
});

describe("deleting a recording", () => {
  it("asks first; Escape cancels; confirming deletes, tells so and fetches the day again", async () => {
    const answer = deferred();
    const core = timelineCore({ delete_session: () => answer.promise });
    await mount();
    const del = () => screen.getByRole("button", { name: "Delete recording 09:00:00 AM" });
    await ui().click(del());
    const dialog = screen.getByRole("dialog", { name: "Delete this recording?" });
    expect(dialog).toHaveTextContent(
      "This permanently removes 1.2 GB of raw footage recorded 09:00:00 AM–10:00:00 AM. Clips you already saved from it are untouched, but the footage can't be recovered — you won't be able to cut new clips or markers from this stretch.",
    );
    await ui().keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await ui().click(del());
    await ui().click(screen.getByRole("button", { name: "Delete footage" }));
    expect(core.callsOf("delete_session")[0]?.args).toEqual({ sessionId: "s1" });
    // While it runs neither button does anything.
    await ui().click(screen.getByRole("button", { name: "Deleting…" }));
    await ui().click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(core.callsOf("delete_session")).toHaveLength(1);
    core.on("list_sessions", () => sessionsAnswer(SESSIONS.slice(1)));
    act(() => answer.resolve(null));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts()).toEqual(["Recording deleted. Clips from it are untouched."]);
    expect(screen.getAllByTestId("session-row")).toHaveLength(1);
    expect(core.callsOf("list_footage")).toHaveLength(2);
    expect(core.tracked()).toContainEqual({ event: "feature_used", props: { feature: "session_deleted" } });
  });

  it("a failed deletion tells why, closes the dialog and keeps the row", async () => {
    timelineCore({
      delete_session: () => {
        throw "session is live";
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    await ui().click(screen.getByRole("button", { name: "Delete recording 09:00:00 AM" }));
    await ui().click(screen.getByRole("button", { name: "Delete footage" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts()).toEqual(["Couldn't delete — session is live"]);
    expect(screen.getAllByTestId("session-row")).toHaveLength(2);
  });
});
