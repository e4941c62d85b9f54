import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClipRef, TradeNotes, TradeSummary } from "../bridge/types";
import {
  baselinesText,
  makeClip,
  makeTrade,
  momentText,
  notesText,
  settingsAnswer,
  settingsText,
  tag,
  tagsAnswer,
} from "../test/coreRecords";
import { type Deferred, JsonText, deferred, flush } from "../test/fakeCore";
import {
  TRADE,
  loadAll,
  mediaByPath,
  renderReview,
  reviewCore,
  stubPlayback,
} from "../test/reviewFixtures";
import { EMPTY_NOTES } from "./notes/TradeNotesPanel";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36";

const settle = () => act(() => flush(10));
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const clock = () => document.querySelector(".deck-timecode")?.textContent;
const key = (k: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
  });

beforeEach(() => {
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(LINUX_UA);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("opening and closing", () => {
  it("records the open once and the close with its duration, and asks for everything once", async () => {
    vi.useFakeTimers({ now: Date.parse("2025-03-06T10:00:00Z"), toFake: ["Date"] });
    const core = reviewCore();
    const { unmount } = renderReview();
    await settle();
    for (const cmd of ["list_moment_tags", "list_tags", "source_order", "saved_source_order", "list_source_aliases", "trade_baselines", "get_trade_notes"])
      expect(core.callsOf(cmd)).toHaveLength(1);
    expect(core.callsOf("list_moment_tags")[0]?.args).toEqual({ tradeId: "t1" });
    expect(core.callsOf("trade_baselines")[0]?.args).toEqual({ instrumentRoot: "MNQ", account: "SIM-1" });
    vi.setSystemTime(Date.parse("2025-03-06T10:00:41.6Z"));
    unmount();
    expect(core.tracked()).toEqual([
      { event: "review_opened", props: null },
      { event: "review_closed", props: { duration_secs: 42 } },
    ]);
  });
});

describe("the header and stepping", () => {
  it("shows the trade's facts, the feed count with its sound track, and the place among the rows", async () => {
    reviewCore();
    const { props } = renderReview();
    await settle();
    const header = screen.getByRole("banner");
    expect(header).toHaveTextContent("MNQ▲ LongSIM-1+1.5 PTS");
    expect(header).toHaveTextContent("Mar 5 · 09:30:30 AM · 0:40 · 4 feeds");
    expect(header).toHaveTextContent("1 of 3");
    expect(within(header).getByRole("button", { name: "Previous trade" })).toBeDisabled();
    expect(within(header).getByRole("button", { name: "Previous trade" })).toHaveAttribute("title", "Previous trade (Ctrl+←)");
    const next = within(header).getByRole("button", { name: "Next trade" });
    expect(next).toHaveAttribute("title", "Next trade (Ctrl+→)");
    await userEvent.click(next);
    expect(props.onStep).toHaveBeenCalledWith(1, "button");
    await userEvent.click(within(header).getByRole("button", { name: "← Library" }));
    expect(props.onBack).toHaveBeenCalled();
  });

  it("a tagged moment shows no account, a scratch reads 0.0 PTS muted; no position, no stepper", async () => {
    reviewCore();
    renderReview({ trade: { ...TRADE, account: "TAG", pnl_points: 0, direction: "short" }, position: null });
    await settle();
    const header = screen.getByRole("banner");
    expect(header).toHaveTextContent("MNQ▼ Short0.0 PTS");
    expect(within(header).getByText("0.0 PTS")).toHaveClass("review-result--muted");
    expect(within(header).queryByRole("button", { name: "Next trade" })).toBeNull();
  });

  it("Ctrl+→ steps from the page and from a button, never from a text field or with Alt", async () => {
    reviewCore();
    const { props } = renderReview({ position: { index: 1, total: 3 } });
    await settle();
    key("ArrowRight", { ctrlKey: true });
    key("ArrowLeft", { metaKey: true });
    key("ArrowRight", { ctrlKey: true }, screen.getByRole("button", { name: "← Library" }));
    key("ArrowRight", { ctrlKey: true }, screen.getByRole("textbox", { name: "General Assessment" }));
    key("ArrowRight", { ctrlKey: true, altKey: true });
    key("ArrowRight");
    expect((props.onStep as ReturnType<typeof vi.fn>).mock.calls).toEqual([
      [1, "hotkey"],
      [-1, "hotkey"],
      [1, "hotkey"],
    ]);
  });
});

describe("playback", () => {
  it("plays every feed on one clock: Space plays and pauses, marks watched and sends clip_played each time", async () => {
    const { play, pause } = stubPlayback();
    const core = reviewCore();
    renderReview();
    await settle();
    loadAll();
    await settle();
    expect(clock()).toBe("0:00 / 1:40");
    key(" ");
    await settle();
    expect(play).toHaveBeenCalledTimes(4);
    expect(screen.getByRole("button", { name: "Pause" })).toBeInTheDocument();
    key(" ");
    expect(pause).toHaveBeenCalledTimes(4);
    expect(screen.getByRole("button", { name: "Play" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    await settle();
    expect(core.callsOf("mark_trade_watched")).toHaveLength(2);
    expect(core.tracked().filter((t) => t.event === "clip_played")).toHaveLength(2);
  });

  it("seeks all feeds by their offsets; arrows move 5 s, E and X land 3 s before IN and OUT", async () => {
    reviewCore();
    renderReview();
    await settle();
    loadAll();
    await settle();
    const m = mediaByPath();
    const pos = () => ["/clips/t1/monitor-1.mp4", "/clips/t1/monitor-2.mp4", "/clips/t1/window-77.mp4"].map((p) => m.get(p)?.currentTime);
    key("e");
    // Footage starts 30 s before the entry on a 100 s clock: IN at 30 %, the jump at 27 s.
    expect(clock()).toBe("0:27 / 1:40");
    expect(pos()).toEqual([27, 25, 23.5]);
    key("ArrowRight");
    expect(clock()).toBe("0:32 / 1:40");
    key("ArrowLeft");
    key("ArrowLeft");
    expect(clock()).toBe("0:22 / 1:40");
    key("x");
    expect(clock()).toBe("1:07 / 1:40");
    // Keys from buttons and fields are theirs.
    key("e", {}, screen.getByRole("button", { name: "Play" }));
    expect(clock()).toBe("1:07 / 1:40");
    const lane = screen.getByRole("group", { name: "Trade" });
    expect(within(lane).getByRole("button", { name: "IN — 0:30" })).toHaveStyle({ left: "30%" });
    expect(within(lane).getByRole("button", { name: "Peak — 0:50" })).toHaveTextContent("+3.3");
    expect(within(lane).getByRole("button", { name: "Heat — 0:35" })).toHaveTextContent("−1.0");
    await userEvent.click(within(lane).getByRole("button", { name: "OUT — 1:10" }));
    expect(clock()).toBe("1:10 / 1:40");
    expect(screen.getByRole("slider", { name: "Seek" })).toHaveAttribute("aria-valuemax", "100");
    expect(document.querySelector(".deck-scale")).toHaveTextContent("0:000:250:501:151:40");
  });

  it("the focused scrubber moves 5 s once per arrow; Home and End", async () => {
    reviewCore();
    renderReview();
    await settle();
    loadAll();
    await settle();
    const user = userEvent.setup();
    const slider = screen.getByRole("slider", { name: "Seek" });
    slider.focus();
    await user.keyboard("{ArrowRight}");
    expect(clock()).toBe("0:05 / 1:40");
    expect(slider).toHaveAttribute("aria-valuetext", "0:05");
    await user.keyboard("{End}");
    expect(clock()).toBe("1:40 / 1:40");
    await user.keyboard("{Home}");
    expect(clock()).toBe("0:00 / 1:40");
  });

  it("clips without footage starts: the lane spans the trade and the jumps are off", async () => {
    reviewCore();
    const bare = { ...TRADE, mfe_points: null, mae_points: null, clips: TRADE.clips.map((c) => ({ ...c, footage_start_ts: null })) };
    renderReview({ trade: bare });
    await settle();
    loadAll();
    await settle();
    const entry = screen.getByRole("button", { name: "Jump to entry (E)" });
    expect(entry).toBeDisabled();
    expect(entry).toHaveAttribute("title", "Clip predates timestamp anchoring");
    key("e");
    expect(clock()).toBe("0:00 / 1:40");
    const lane = screen.getByRole("group", { name: "Trade" });
    expect(within(lane).queryByRole("button")).toBeNull();
    expect(within(lane).getByTitle("IN")).toHaveStyle({ left: "0%" });
    expect(within(lane).getByTitle("OUT")).toHaveStyle({ left: "100%" });
    expect(lane).toHaveTextContent("excursion not provided by the trading platform");
  });
});

describe("the stage", () => {
  const feeds = (n: number): ClipRef[] =>
    Array.from({ length: n }, (_, i) => makeClip({ source_id: `monitor-${i + 1}`, path: `/clips/x/m${i + 1}.mp4` }));

  it.each([
    [1, "deck-stage--cols-1"],
    [2, "deck-stage--cols-2"],
    [4, "deck-stage--cols-2"],
    [5, "deck-stage--cols-3"],
  ])("%i feeds take %s", async (n, cls) => {
    reviewCore();
    renderReview({ trade: makeTrade({ id: `n${n}`, clips: feeds(n) }) });
    await settle();
    expect(document.querySelector(".deck-stage")).toHaveClass(cls);
    const one = n === 1;
    expect(screen.queryByRole("group", { name: "Visible feeds" }) === null).toBe(one);
    expect(document.querySelector(".feed-chips") === null).toBe(one);
    expect(document.querySelector(".feed-grip") === null).toBe(one);
  });

  it("focusing feed 2 hides the others, which stay loaded; Share Clip reveals feed 2's file", async () => {
    const core = reviewCore({ reveal_clip_folder: () => null });
    renderReview();
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Show only feed 2 — Monitor 2" }));
    expect(document.querySelector(".deck-stage")).toHaveClass("deck-stage--cols-1");
    const tiles = [...document.querySelectorAll<HTMLElement>(".feed-tile")];
    expect(tiles.map((t) => t.hidden)).toEqual([true, false, true]);
    expect(document.querySelectorAll("video")).toHaveLength(3);
    const share = screen.getByRole("button", { name: "Share Clip" });
    expect(share).toHaveAttribute("title", "Open this trade's clip folder in the file manager");
    await userEvent.click(share);
    await settle();
    expect(core.callsOf("reveal_clip_folder")[0]?.args).toEqual({ path: "/clips/t1/monitor-2.mp4" });
    expect(core.tracked()).toContainEqual({ event: "feature_used", props: { feature: "share_clip" } });
  });

  it("Share Clip failing says so; a processing trade can't share", async () => {
    reviewCore({
      reveal_clip_folder: () => {
        throw "no file manager";
      },
    });
    const { unmount } = renderReview();
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Share Clip" }));
    await settle();
    expect(toasts()).toEqual(["Couldn't open the clip folder."]);
    unmount();
    renderReview({ trade: { ...TRADE, id: "t2", clip_status: "pending" } });
    await settle();
    expect(screen.getByRole("button", { name: "Share Clip" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Share Clip" })).toHaveAttribute("title", "Clip still processing");
  });

  it("a missing clip shows on its tile, stays with it after a reorder; all missing turns the transport off", async () => {
    const core = reviewCore({ set_source_order: () => null });
    renderReview();
    await settle();
    const m = mediaByPath();
    fireEvent.error(m.get("/clips/t1/monitor-2.mp4") as HTMLMediaElement);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["⚠ Clip file missing or unreadable"]);
    const tileOf = (path: string) => m.get(path)?.closest(".feed-tile");
    expect(tileOf("/clips/t1/monitor-2.mp4")).toHaveTextContent("Clip file missing or unreadable");
    // Drop tile 1 onto tile 3: [monitor-2, monitor-1, window:77].
    const tiles = [...document.querySelectorAll(".feed-tile")];
    fireEvent.dragStart(tiles[0]?.querySelector(".feed-handle") as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.dragOver(tiles[2] as Element);
    fireEvent.drop(tiles[2] as Element);
    await settle();
    expect([...document.querySelectorAll(".feed-chyron")].map((c) => c.textContent)).toEqual([
      "Monitor 2",
      "Left screen",
      "Chart — MNQ 03-25",
    ]);
    expect(core.callsOf("set_source_order")[0]?.args).toEqual({
      entries: [
        { kind: "monitor", device_path: "/dev/B" },
        { kind: "monitor", device_path: "/dev/A" },
        { kind: "window", process_name: "sierra", keyword: "Chart — MNQ 03-25" },
      ],
    });
    expect(tileOf("/clips/t1/monitor-2.mp4")).toHaveTextContent("Clip file missing or unreadable");
    expect(screen.getByRole("button", { name: "Play" })).toBeEnabled();
    fireEvent.error(m.get("/clips/t1/monitor-1.mp4") as HTMLMediaElement);
    fireEvent.error(m.get("/clips/t1/window-77.mp4") as HTMLMediaElement);
    for (const name of ["Play", "Restart", "Jump to entry (E)", "Jump to exit (X)"])
      expect(screen.getByRole("button", { name })).toBeDisabled();
  });
});

describe("feed order", () => {
  it("chip 1 dropped on chip 3 gives [B, C, A] and saves the merged order; Automatic order clears it", async () => {
    const core = reviewCore({
      saved_source_order: () => new JsonText('[{"kind":"monitor","device_path":"/dev/gone"}]'),
      set_source_order: () => null,
      clear_source_order: () => null,
    });
    renderReview();
    await settle();
    const chips = [...document.querySelectorAll(".feed-chip")];
    expect(chips.map((c) => c.textContent)).toEqual(["⠿Feed 1Left screen", "⠿Feed 2Monitor 2", "⠿Feed 3Chart — MNQ 03-25"]);
    expect(chips[0]).toHaveAttribute("title", "Left screen — drag to reorder");
    fireEvent.dragStart(chips[0] as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.dragOver(chips[2] as Element);
    fireEvent.drop(chips[2] as Element);
    await settle();
    expect([...document.querySelectorAll(".feed-chip-label")].map((c) => c.textContent)).toEqual([
      "Monitor 2",
      "Chart — MNQ 03-25",
      "Left screen",
    ]);
    expect(core.callsOf("set_source_order")[0]?.args).toEqual({
      entries: [
        { kind: "monitor", device_path: "/dev/B" },
        { kind: "window", process_name: "sierra", keyword: "Chart — MNQ 03-25" },
        { kind: "monitor", device_path: "/dev/A" },
        { kind: "monitor", device_path: "/dev/gone" },
      ],
    });
    // The lists are asked again after the save.
    expect(core.callsOf("saved_source_order")).toHaveLength(2);
    await userEvent.click(screen.getByRole("button", { name: "Automatic order" }));
    await settle();
    expect(core.callsOf("clear_source_order")).toHaveLength(1);
  });

  it("a feed without an identity is blocked and a reorder then does nothing", async () => {
    const core = reviewCore({
      source_order: () => new JsonText("[]"),
      set_source_order: () => null,
    });
    renderReview();
    await settle();
    const chips = [...document.querySelectorAll(".feed-chip")];
    expect(chips[0]).toHaveAttribute("title", "This screen is not connected right now, so its position can't be saved");
    expect(chips[0]).toHaveAttribute("draggable", "false");
    // The window feed still has an identity of its own (process and label).
    expect(chips[2]).toHaveAttribute("draggable", "true");
    fireEvent.dragStart(chips[2] as Element, { dataTransfer: { setData: () => {} } });
    fireEvent.drop(chips[1] as Element);
    await settle();
    expect(core.callsOf("set_source_order")).toEqual([]);
    expect(document.querySelector(".feed-handle")).toHaveAttribute(
      "title",
      "This screen is not connected right now, so its position can't be saved",
    );
  });
});

describe("zoom", () => {
  it("a wheel step up at a tile's centre shows 1.3× and is kept per source; double-click resets", async () => {
    reviewCore();
    const { unmount } = renderReview();
    await settle();
    const tile = document.querySelector(".feed-tile") as HTMLElement;
    tile.getBoundingClientRect = () => ({ left: 0, top: 0, width: 400, height: 200, right: 400, bottom: 200, x: 0, y: 0, toJSON: () => ({}) });
    const wheel = new WheelEvent("wheel", { deltaY: -100, clientX: 200, clientY: 100, bubbles: true, cancelable: true });
    act(() => {
      tile.dispatchEvent(wheel);
    });
    expect(wheel.defaultPrevented).toBe(true);
    expect(within(tile).getByTitle("This feed is cropped — double-click to reset")).toHaveTextContent("1.3×");
    expect(tile).toHaveAttribute("title", "Drag to pan · scroll to zoom · double-click to reset");
    expect(localStorage.getItem("vx.review.zoom.monitor-1")).toBe('{"scale":1.25,"fx":0,"fy":0}');
    unmount();
    renderReview();
    await settle();
    const again = document.querySelector(".feed-tile") as HTMLElement;
    expect(within(again).getByText("1.3×")).toBeInTheDocument();
    fireEvent.doubleClick(again);
    expect(within(again).queryByText("1.3×")).toBeNull();
    expect(localStorage.getItem("vx.review.zoom.monitor-1")).toBeNull();
    expect(again).toHaveAttribute("title", "Scroll to zoom");
  });
});

describe("moments", () => {
  it("Tag moment pins the current time with a label; the pin jumps; Space in the field types a space", async () => {
    const core = reviewCore({
      add_moment_tag: (args) =>
        new JsonText(
          momentText({ id: "mo1", trade_id: "t1", t_secs: args.tSecs as number, label: args.label as string, created_at: "2025-03-06T10:00:00+00:00" }),
        ),
    });
    stubPlayback();
    renderReview();
    await settle();
    const tagMoment = screen.getByRole("button", { name: "Tag moment" });
    expect(tagMoment).toBeDisabled();
    loadAll();
    await settle();
    key("e");
    key("ArrowLeft");
    key("ArrowLeft");
    key("ArrowLeft");
    await userEvent.click(tagMoment);
    const field = screen.getByRole("textbox", { name: "Moment label" });
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute("placeholder", "What happened at this moment?");
    expect(screen.getByRole("button", { name: "Pin it" })).toBeDisabled();
    expect(tagMoment).toBeDisabled();
    await userEvent.type(field, " failed breakout ");
    expect(field).toHaveValue(" failed breakout ");
    expect(screen.getByRole("button", { name: "Play" })).toBeInTheDocument();
    await userEvent.keyboard("{Enter}");
    await settle();
    expect(core.callsOf("add_moment_tag")[0]?.args).toEqual({ tradeId: "t1", tSecs: 12, label: "failed breakout" });
    expect(screen.queryByRole("textbox", { name: "Moment label" })).toBeNull();
    const pin = document.querySelector(".deck-pin") as HTMLElement;
    expect(pin).toHaveAccessibleName("Jump to 0:12 — failed breakout");
    expect(pin).toHaveAttribute("title", "0:12 — failed breakout");
    key("x");
    await userEvent.click(pin);
    expect(clock()).toBe("0:12 / 1:40");
    const card = screen.getByRole("region", { name: "Moment tags" });
    expect(card).toHaveTextContent("1");
  });

  it("a failed pin keeps the row and the label; Escape closes it; delete asks nothing, failures say so", async () => {
    let failDelete = true;
    const core = reviewCore({
      list_moment_tags: () =>
        new JsonText(
          `[${momentText({ id: "b", trade_id: "t1", t_secs: 40, label: "second", created_at: "x" })},${momentText({ id: "a", trade_id: "t1", t_secs: 5, label: "first", created_at: "x" })}]`,
        ),
      add_moment_tag: () => {
        throw "journal is busy";
      },
      delete_moment_tag: () => {
        if (failDelete) throw "no such moment";
        return null;
      },
    });
    renderReview();
    await settle();
    loadAll();
    await settle();
    const card = screen.getByRole("region", { name: "Moment tags" });
    expect(within(card).getAllByRole("button", { name: /^Jump to/ }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Jump to 0:05 — first",
      "Jump to 0:40 — second",
    ]);
    await userEvent.click(screen.getByRole("button", { name: "Tag moment" }));
    await userEvent.type(screen.getByRole("textbox", { name: "Moment label" }), "entry");
    await userEvent.click(screen.getByRole("button", { name: "Pin it" }));
    await settle();
    expect(toasts()).toContain("Couldn't tag moment — journal is busy");
    expect(screen.getByRole("textbox", { name: "Moment label" })).toHaveValue("entry");
    await userEvent.click(screen.getByRole("textbox", { name: "Moment label" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("textbox", { name: "Moment label" })).toBeNull();
    await userEvent.click(within(card).getByRole("button", { name: "Delete moment first" }));
    await settle();
    expect(toasts()).toContain("Couldn't delete moment — no such moment");
    failDelete = false;
    await userEvent.click(within(card).getByRole("button", { name: "Delete moment first" }));
    await settle();
    expect(core.callsOf("delete_moment_tag").map((c) => c.args)).toEqual([{ id: "a" }, { id: "a" }]);
    expect(within(card).queryByRole("button", { name: "Delete moment first" })).toBeNull();
    await userEvent.click(within(card).getByRole("button", { name: "Jump to 0:40 — second" }));
    expect(clock()).toBe("0:40 / 1:40");
  });
});

describe("trade tags", () => {
  it("a change shows at once and is saved; a failed one says so and goes back to the stored tags", async () => {
    const user = userEvent.setup();
    let refuse = false;
    const core = reviewCore({
      list_tags: () => tagsAnswer([tag("g1", "A+", "emerald"), tag("g2", "Chop", "slate")]),
      set_trade_tags: () => {
        if (refuse) throw "database is locked";
        return null;
      },
    });
    renderReview();
    await settle();
    const picker = () => screen.getByRole("button", { name: "Edit tags" });
    const choose = async (name: string) => {
      await user.click(picker());
      await user.click(within(screen.getByRole("listbox", { name: "Tags" })).getByRole("option", { name }));
      await user.keyboard("{Escape}");
      await settle();
    };
    await choose("Chop");
    expect(core.callsOf("set_trade_tags").at(-1)?.args).toEqual({ tradeId: "t1", tagIds: ["g1", "g2"] });
    expect(picker()).toHaveTextContent(/^A\+Chop$/);
    expect(toasts()).toEqual([]);

    refuse = true;
    await choose("A+ (selected)");
    expect(core.callsOf("set_trade_tags").at(-1)?.args).toEqual({ tradeId: "t1", tagIds: ["g2"] });
    expect(toasts()).toEqual(["Couldn't tag trade — database is locked"]);
    expect(picker()).toHaveTextContent(/^A\+Chop$/);
  });
});

describe("sound tracks", () => {
  it("mute waits for the settings, saves the whole copy, and goes back on failure; the volume is kept", async () => {
    const settings: Deferred = deferred();
    let failSave = false;
    const core = reviewCore({
      get_settings: () => settings.promise,
      set_settings: () => {
        if (failSave) throw "disk full";
        return null;
      },
    });
    renderReview();
    await settle();
    const group = screen.getByRole("group", { name: "Audio tracks" });
    const mute = within(group).getByRole("button", { name: "Mute Desktop audio" });
    expect(mute).toBeDisabled();
    settings.resolve(settingsAnswer({ audio_mic_muted: true }));
    await settle();
    expect(mute).toBeEnabled();
    expect(mute).toHaveAttribute("title", "Mute Desktop audio — un-muted tracks are included when clips are shared");
    await userEvent.click(mute);
    await settle();
    // The whole document goes back, keys in the core's order, one key flipped.
    expect(JSON.stringify(core.callsOf("set_settings")[0]?.args)).toBe(
      `{"settings":${settingsText({ audio_mic_muted: true, audio_desktop_muted: true })}}`,
    );
    const unmute = within(group).getByRole("button", { name: "Unmute Desktop audio" });
    expect(unmute).toHaveAttribute("aria-pressed", "true");
    expect(mediaByPath().get("/clips/t1/desktop.m4a")?.muted).toBe(true);
    failSave = true;
    await userEvent.click(unmute);
    await settle();
    expect(within(group).getByRole("button", { name: "Unmute Desktop audio" })).toBeInTheDocument();
    const volume = within(group).getByRole("slider", { name: "Desktop audio volume" });
    expect(volume).toHaveAttribute("step", "0.05");
    fireEvent.change(volume, { target: { value: "0.35" } });
    expect(localStorage.getItem("velto.audio.volume.audio-desktop")).toBe("0.35");
    expect(mediaByPath().get("/clips/t1/desktop.m4a")?.volume).toBe(0.35);
  });
});

describe("the side panel", () => {
  it("Hide › and ‹ Notes flip the panel and the choice outlives the review", async () => {
    reviewCore();
    const { unmount } = renderReview();
    await settle();
    const hide = screen.getByRole("button", { name: "Hide trade notes" });
    expect(hide).toHaveAttribute("title", "Hide notes");
    await userEvent.click(hide);
    expect(localStorage.getItem("vx.review.sideCollapsed")).toBe("1");
    expect(screen.queryByRole("region", { name: "Trade breakdown" })).toBeNull();
    unmount();
    renderReview();
    await settle();
    const show = screen.getByRole("button", { name: "Show trade notes" });
    expect(show).toHaveTextContent("‹Notes");
    await userEvent.click(show);
    expect(localStorage.getItem("vx.review.sideCollapsed")).toBe("0");
    expect(screen.getByRole("region", { name: "Trade breakdown" })).toBeInTheDocument();
  });
});

describe("the baseline card", () => {
  const answer = (fields: Record<string, number | null>) => () =>
    new JsonText(
      baselinesText({
        trades: 12,
        avg_size: null,
        avg_hold_secs: 61.6,
        avg_pnl_points: 0.25,
        win_rate: 0.555,
        avg_mfe_points: null,
        avg_mae_points: null,
        ...fields,
      }),
    );
  const stat = (label: string) =>
    within(screen.getByRole("region", { name: "Tale of the tape" })).getByText(label).closest(".baseline-stat") as HTMLElement;

  it.each([
    [{ size_peak: 1 }, { avg_size: 0.5 }, "Size", true, "×1vs ×0.5"],
    [{ size_peak: 7 }, { avg_size: 4 }, "Size", false, "×7vs ×4.0"],
    [{ mae_points: -10 }, { avg_mae_points: -5 }, "Heat · MAE", true, "-10.0vs -5.0"],
    [{ mae_points: -8 }, { avg_mae_points: -5 }, "Heat · MAE", false, "-8.0vs -5.0"],
    [{ mae_points: -10 }, { avg_mae_points: 0 }, "Heat · MAE", false, "-10.0vs 0.0"],
  ] as [Partial<TradeSummary>, Record<string, number>, string, boolean, string][])(
    "%j against %j marks %s: %s",
    async (trade, baselines, label, marked, text) => {
      reviewCore({ trade_baselines: answer(baselines) });
      renderReview({ trade: { ...TRADE, ...trade } });
      await settle();
      expect(stat(label)).toHaveTextContent(`${label}${text}`);
      expect(stat(label).classList.contains("is-marked")).toBe(marked);
    },
  );

  it("reads the other stats, Scratch at 0, and names the account once it is known", async () => {
    reviewCore({ trade_baselines: answer({}) });
    renderReview({ trade: { ...TRADE, pnl_points: 0, mfe_points: null } });
    await settle();
    const card = screen.getByRole("region", { name: "Tale of the tape" });
    expect(card).toHaveTextContent("Tale of the Tapevs your MNQ baseline on SIM-1");
    expect(stat("Hold")).toHaveTextContent("Hold0:40vs 1:02");
    expect(stat("Peak · MFE")).toHaveTextContent("Peak · MFE—not recorded");
    expect(stat("Points")).toHaveTextContent("Points0.0vs +0.3");
    expect(stat("Result")).toHaveTextContent("ResultScratchvs 56% W");
    expect(stat("Size")).toHaveTextContent("Size×1—");
  });

  it("asks a tagged moment's baselines without an account", async () => {
    const core = reviewCore();
    renderReview({ trade: { ...TRADE, account: "TAG" } });
    await settle();
    expect(core.callsOf("trade_baselines")[0]?.args).toEqual({ instrumentRoot: "MNQ", account: null });
    expect(document.querySelector(".baseline-note")?.textContent).toBe("vs your MNQ baseline");
  });
});

describe("notes", () => {
  const notes = (fields: Partial<TradeNotes> = {}) => new JsonText(notesText({ ...EMPTY_NOTES, ...fields }));

  it("saves on leaving a field only when the trimmed text changed, and shows the save status", async () => {
    const core = reviewCore({ get_trade_notes: () => notes({ general_assessment: "held" }) });
    renderReview();
    await settle();
    const user = userEvent.setup();
    const field = screen.getByRole("textbox", { name: "General Assessment" });
    expect(field).toHaveValue("held");
    await user.click(field);
    await user.type(field, "   ");
    await user.tab();
    await settle();
    expect(core.callsOf("set_trade_notes")).toEqual([]);
    await user.click(field);
    await user.type(field, " the level");
    await user.tab();
    await settle();
    expect(core.callsOf("set_trade_notes")[0]?.args).toEqual({
      tradeId: "t1",
      notes: { general_assessment: "held    the level", entry_exit: null, emotions: null, process_vs_outcome: null, learning: null, mood_rating: null },
    });
    const breakdown = screen.getByRole("region", { name: "Trade breakdown" });
    expect(breakdown).toHaveTextContent("Saved");
    await user.type(field, "!");
    expect(breakdown).not.toHaveTextContent("Saved");
    expect(core.tracked()).toContainEqual({ event: "feature_used", props: { feature: "notes_saved" } });
  });

  it("mood 4 saves 4, mood 4 again saves null; topics keep their own text", async () => {
    const core = reviewCore();
    renderReview();
    await settle();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Mood 4 of 5" }));
    await settle();
    expect(screen.getByRole("button", { name: "Mood 4 of 5" })).toHaveAttribute("aria-pressed", "true");
    await user.click(screen.getByRole("button", { name: "Mood 4 of 5" }));
    await settle();
    expect(core.callsOf("set_trade_notes").map((c) => (c.args.notes as { mood_rating: unknown }).mood_rating)).toEqual([4, null]);
    const topics = screen.getByRole("group", { name: "Reflection topic" });
    await user.click(within(topics).getByRole("button", { name: "Emotions" }));
    expect(screen.getByText("What was I feeling during the trade (anxious, greedy, bored, revenge-trading)?")).toBeInTheDocument();
    await user.type(screen.getByRole("textbox", { name: "Emotions" }), "calm");
    await user.click(within(topics).getByRole("button", { name: "Learning" }));
    expect(screen.getByRole("textbox", { name: "Learning" })).toHaveValue("");
    expect(screen.getByRole("textbox", { name: "Learning" })).toHaveAttribute("placeholder", "On learning…");
    await user.click(within(topics).getByRole("button", { name: "Emotions" }));
    expect(screen.getByRole("textbox", { name: "Emotions" })).toHaveValue("calm");
  });

  it("a failed load turns editing off until Retry succeeds", async () => {
    let fail = true;
    const core = reviewCore({
      get_trade_notes: () => {
        if (fail) throw "database is locked";
        return notes({ learning: "size down" });
      },
    });
    renderReview();
    await settle();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("Couldn't load notes for this trade — editing is off so nothing gets overwritten.");
    expect(screen.getByRole("textbox", { name: "General Assessment" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Mood 3 of 5" })).toBeDisabled();
    fail = false;
    await userEvent.click(within(banner).getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("textbox", { name: "General Assessment" })).toBeEnabled();
    expect(core.callsOf("get_trade_notes")).toHaveLength(2);
  });

  it("a failed save shows Unsaved and the notice; leaving the field again saves again", async () => {
    let fail = true;
    reviewCore({
      set_trade_notes: () => {
        if (fail) throw "disk full";
        return null;
      },
    });
    renderReview();
    await settle();
    const user = userEvent.setup();
    const field = screen.getByRole("textbox", { name: "General Assessment" });
    await user.type(field, "late entry");
    await user.tab();
    await settle();
    expect(screen.getByRole("status")).toHaveTextContent("Unsaved");
    expect(toasts()).toContain("Couldn't save notes — disk full");
    fail = false;
    await user.click(field);
    await user.tab();
    await settle();
    expect(screen.getByRole("region", { name: "Trade breakdown" })).toHaveTextContent("Saved");
  });

  it("saves go one at a time per trade, the newest waiting one wins, and typed notes survive leaving", async () => {
    const held: Deferred[] = [];
    const core = reviewCore({
      set_trade_notes: () => {
        const d = deferred();
        held.push(d);
        return d.promise;
      },
    });
    const { props, unmount } = renderReview();
    await settle();
    const user = userEvent.setup();
    const field = screen.getByRole("textbox", { name: "General Assessment" });
    await user.type(field, "a");
    await user.tab();
    await user.click(field);
    await user.type(field, "b");
    await user.tab();
    await user.click(field);
    await user.type(field, "c");
    // Leaving for the Library: the field's blur saves before the review goes.
    await user.click(screen.getByRole("button", { name: "← Library" }));
    expect(props.onBack).toHaveBeenCalled();
    unmount();
    await settle();
    expect(core.callsOf("set_trade_notes")).toHaveLength(1);
    held[0]?.resolve(null);
    await settle();
    const sent = core.callsOf("set_trade_notes").map((c) => (c.args.notes as { general_assessment: unknown }).general_assessment);
    expect(sent).toEqual(["a", "abc"]);
    // A review opened again reads the notes only after the last save landed.
    renderReview();
    await settle();
    expect(core.callsOf("get_trade_notes")).toHaveLength(1);
    held[1]?.resolve(null);
    await settle();
    expect(core.callsOf("get_trade_notes")).toHaveLength(2);
  });
});
