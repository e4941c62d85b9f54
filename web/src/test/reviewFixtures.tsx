// A trade of three screens and a desktop sound track, the answers its review asks for, and a way
// to give jsdom's media elements what a browser's would have after loading.

import { render } from "@testing-library/react";
import { vi } from "vitest";
import type { SourceOrderItem, TradeSummary } from "../bridge/types";
import { ReviewPage, type ReviewPageProps } from "../review/ReviewPage";
import { EMPTY_NOTES } from "../review/notes/TradeNotesPanel";
import { AccountDisplayProvider } from "../shared/accountDisplay";
import { ToastProvider } from "../shared/toast";
import { baselinesText, makeClip, makeTrade, notesText, orderItemText, settingsAnswer, tag } from "./coreRecords";
import { type Handler, JsonText, installFakeCore } from "./fakeCore";

export const T0 = Date.parse("2025-03-05T14:30:00Z");
const at = (secs: number) =>
  new Date(T0 + secs * 1000)
    .toISOString()
    .replace(/\.000Z$/, "+00:00")
    .replace(/Z$/, "+00:00");

export const TRADE: TradeSummary = makeTrade({
  id: "t1",
  instrument: "MNQ 03-25",
  account: "SIM-1",
  direction: "long",
  entry_ts: at(30),
  exit_ts: at(70),
  pnl_points: 1.5,
  size_peak: 1,
  duration_secs: 40,
  mfe_points: 3.25,
  mae_points: -1,
  mfe_at: at(50),
  mae_at: at(35),
  tags: [tag("g1", "A+", "emerald")],
  clips: [
    makeClip({ source_id: "audio-desktop", path: "/clips/t1/desktop.m4a", label: "Desktop audio", footage_start_ts: at(0) }),
    makeClip({ source_id: "monitor-1", path: "/clips/t1/monitor-1.mp4", label: "MNQ long 1", source_label: "Left screen", footage_start_ts: at(0) }),
    makeClip({ source_id: "monitor-2", path: "/clips/t1/monitor-2.mp4", label: "MNQ long 2", source_label: null, footage_start_ts: at(2) }),
    makeClip({
      source_id: "window:77",
      path: "/clips/t1/window-77.mp4",
      label: "MNQ long 3",
      source_label: "Chart — MNQ 03-25",
      footage_start_ts: at(3.5),
      process_name: "sierra",
    }),
  ],
});

/** Media lengths so that the shared clock runs 0 to 100 s. */
export const DURATIONS: Record<string, number> = {
  "monitor-1": 100,
  "monitor-2": 96,
  "window:77": 90,
  "audio-desktop": 100,
};

export const LIVE: SourceOrderItem[] = [
  { position: 1, source_id: "monitor-1", kind: "monitor", process_name: null, keyword: null, device_path: "/dev/A" },
  { position: 2, source_id: "monitor-2", kind: "monitor", process_name: null, keyword: null, device_path: "/dev/B" },
  { position: 3, source_id: "window:77", kind: "window", process_name: "sierra", keyword: "Chart — MNQ 03-25", device_path: null },
];

export const listOf = <T,>(items: readonly T[], write: (t: T) => string) => new JsonText(`[${items.map(write).join(",")}]`);

export const EMPTY_NOTES_ANSWER = () => new JsonText(notesText(EMPTY_NOTES));

export function reviewCore(handlers: Record<string, Handler> = {}) {
  return installFakeCore({
    list_moment_tags: () => new JsonText("[]"),
    list_tags: () => new JsonText("[]"),
    source_order: () => listOf(LIVE, orderItemText),
    saved_source_order: () => new JsonText("[]"),
    list_source_aliases: () => new JsonText("[]"),
    trade_baselines: () =>
      new JsonText(
        baselinesText({
          trades: 0,
          avg_size: null,
          avg_hold_secs: null,
          avg_pnl_points: null,
          win_rate: null,
          avg_mfe_points: null,
          avg_mae_points: null,
        }),
      ),
    get_trade_notes: EMPTY_NOTES_ANSWER,
    get_settings: () => settingsAnswer(),
    list_accounts: () => new JsonText('["SIM-1"]'),
    list_account_aliases: () => new JsonText("[]"),
    mark_trade_watched: () => null,
    set_trade_notes: () => null,
    ...handlers,
  });
}

export function renderReview(props: Partial<ReviewPageProps> = {}) {
  const all: ReviewPageProps = {
    trade: TRADE,
    onBack: vi.fn(),
    position: { index: 0, total: 3 },
    onStep: vi.fn(),
    ...props,
  };
  const view = render(
    <ToastProvider>
      <AccountDisplayProvider>
        <ReviewPage key={all.trade.id} {...all} />
      </AccountDisplayProvider>
    </ToastProvider>,
  );
  return { ...view, props: all };
}

/** Sets what a loaded media element reports, and tells its listeners. */
export function loadMedia(el: HTMLMediaElement, duration: number, readyState = 4): void {
  Object.defineProperty(el, "duration", { configurable: true, get: () => duration });
  Object.defineProperty(el, "readyState", { configurable: true, get: () => readyState });
  el.dispatchEvent(new Event("loadedmetadata"));
}

/** Every media element of the review, by the clip path it plays. */
export function mediaByPath(): Map<string, HTMLMediaElement> {
  const out = new Map<string, HTMLMediaElement>();
  for (const el of document.querySelectorAll<HTMLMediaElement>("video, audio")) {
    const src = decodeURIComponent(el.getAttribute("src") ?? "");
    const path = src.slice(src.indexOf("/clips/"));
    out.set(path, el);
  }
  return out;
}

export function loadAll(durations: Record<string, number> = DURATIONS): void {
  const byPath = mediaByPath();
  for (const clip of TRADE.clips) {
    const el = byPath.get(clip.path);
    const d = durations[clip.source_id];
    if (el && d !== undefined) loadMedia(el, d);
  }
}

/** jsdom has no playback: play and pause only record that they were called. */
export function stubPlayback() {
  const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    this.dataset.playing = "1";
    return Promise.resolve();
  });
  const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    delete this.dataset.playing;
  });
  vi.spyOn(HTMLMediaElement.prototype, "paused", "get").mockImplementation(function (this: HTMLMediaElement) {
    return this.dataset.playing !== "1";
  });
  return { play, pause };
}
