import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../../bridge/events";
import type { OpenPosition, TradeSummary } from "../../bridge/types";
import { aliasesAnswer, makeTrade, positionsAnswer, tradesAnswer } from "../../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../../test/fakeCore";
import { DEFAULT_FILTER, type TradeFilterState, localDayBound, tradeFilter } from "../filter/filterState";
import { SUMMARY_POLL_MS, SummaryView } from "./SummaryView";
import { calendarScope, libraryMode, statsPeriod, symbolScope } from "./summaryMemory";

let n = 0;
const trade = (entry_ts: string, fields: Partial<TradeSummary> = {}) => makeTrade({ id: `s${n++}`, entry_ts, ...fields });

// Wednesday 5 March 2025, 15:00 in New York.
const NOW = Date.parse("2025-03-05T20:00:00Z");

function mount(calendar: TradeSummary[], period: TradeSummary[] = calendar, handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    list_account_aliases: () => aliasesAnswer([]),
    // The calendar query has an upper bound, the period query none.
    list_trades: (args) =>
      tradesAnswer((args.filter as { until_rfc3339: string | null }).until_rfc3339 === null ? period : calendar),
    list_open_positions: () => positionsAnswer([]),
    ...handlers,
  });
  const view = render(<SummaryView />);
  return { core, view };
}

const settle = () => act(() => flush(10));
const zone = process.env.TZ;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  tradeFilter.set({ ...DEFAULT_FILTER, accountTags: [] });
  libraryMode.set("summary");
  calendarScope.set(null);
  statsPeriod.set("90d");
  symbolScope.set(null);
});
afterEach(() => {
  vi.useRealTimers();
  process.env.TZ = zone;
});

describe("fetching", () => {
  it("asks the aliases once, then the month and the period in time order, and counts open positions", async () => {
    const positions: OpenPosition[] = [
      { instrument: "ES 03-25", account: "A", direction: "long", size: 1, entry_ts: "2025-03-05T19:00:00+00:00" },
      { instrument: "MNQ 03-25", account: "A", direction: "long", size: 1, entry_ts: "2025-03-05T19:00:00+00:00" },
    ];
    const { core } = mount([trade("2025-03-05T15:00:00+00:00")], undefined, {
      list_open_positions: () => positionsAnswer(positions),
    });
    await settle();
    expect(core.callsOf("list_account_aliases")).toHaveLength(1);
    const [calendar, period] = core.callsOf("list_trades").slice(-2).map((c) => c.args);
    expect(calendar).toMatchObject({
      sortKey: "time",
      sortDir: "asc",
      filter: { since_rfc3339: localDayBound("2025-03-01", "start"), until_rfc3339: localDayBound("2025-03-31", "end") },
    });
    expect(period).toMatchObject({
      sortKey: "time",
      sortDir: "asc",
      filter: { since_rfc3339: localDayBound("2024-12-06", "start"), until_rfc3339: null },
    });
    const today = screen.getByRole("button", { name: /^Today \(in progress\)/ });
    expect(today).toHaveClass("sum-day", "sum-day--today", "sum-day--pos");
    expect(today).toHaveTextContent("2 open");
    expect(today).toHaveAttribute(
      "title",
      "Today (in progress) — closed trades only. Open positions aren't included until they close.\n" +
        "Wed, Mar 5 — 1 trade (by entry time)\nCaptured trades only.",
    );
  });

  it("keeps the outcome, points and date filters out of its queries", async () => {
    tradeFilter.set({ ...tradeFilter.get(), outcome: "loss", minPoints: 3, direction: "short", since: "2020-01-01T05:00:00.000Z" });
    const { core } = mount([]);
    await settle();
    for (const call of core.callsOf("list_trades")) {
      expect(call.args.filter).toMatchObject({ outcome: null, min_pnl_points: null, direction: "short" });
    }
  });

  it("drops the answers of a fetch whose inputs changed before they came", async () => {
    const held: Deferred[] = [];
    mount([], [], {
      list_trades: () => {
        const d = deferred();
        held.push(d);
        return d.promise;
      },
    });
    await settle();
    act(() => statsPeriod.set("all"));
    await settle();
    // The newest fetch answers first with no trades; the older one's trades must not show.
    const newest = held.splice(-2);
    for (const d of newest) d.resolve(tradesAnswer([]));
    await settle();
    for (const d of held) d.resolve(tradesAnswer([trade("2025-03-05T15:00:00+00:00")]));
    await settle();
    expect(screen.getByText("No recorded trades in this period.")).toBeInTheDocument();
  });

  it("shows the failure box only for a fetch before the first poll tick; Retry fetches again", async () => {
    vi.useFakeTimers({ now: NOW });
    let fail = true;
    const rows = [trade("2025-03-05T15:00:00+00:00")];
    mount(rows, rows, {
      list_trades: () => {
        if (fail) throw "database is locked";
        return tradesAnswer(rows);
      },
    });
    await settle();
    const box = document.querySelector(".summary.summary--error") as HTMLElement;
    expect(box).toHaveTextContent("Couldn't load the summary.");
    fail = false;
    act(() => within(box).getByRole("button", { name: "Retry" }).click());
    await settle();
    expect(screen.getByRole("region", { name: "Calendar" })).toBeInTheDocument();
    fail = true;
    await act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS));
    await settle();
    expect(document.querySelector(".summary--error")).toBeNull();
    expect(screen.getByRole("region", { name: "Symbol scorecard" })).toBeInTheDocument();
  });

  // A busy journal fails a read only after its timeout, later than the first tick.
  it.each([
    ["nothing loaded yet: the failure box", false, true],
    ["a poll's answer loaded meanwhile: the figures", true, false],
  ])("a fetch from before the first poll tick failing after it shows %s", async (_, pollLoads, box) => {
    vi.useFakeTimers({ now: NOW });
    const held: Deferred[] = [];
    mount([], [], {
      list_trades: () => {
        const d = deferred();
        held.push(d);
        return d.promise;
      },
    });
    await settle();
    const opening = held.splice(0);
    expect(opening.length).toBeGreaterThan(0);
    await act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS));
    await settle();
    if (pollLoads) for (const d of held) d.resolve(tradesAnswer([trade("2025-03-05T15:00:00+00:00")]));
    await settle();
    for (const d of opening) d.reject("database is locked");
    await settle();
    expect(document.querySelector(".summary.summary--error") !== null).toBe(box);
    if (!box) expect(screen.getByRole("region", { name: "Symbol scorecard" })).toBeInTheDocument();
  });

  it("re-reads on every poll and clip-added; an unchanged answer leaves the figures as they were", async () => {
    vi.useFakeTimers({ now: NOW });
    const { core } = mount([trade("2025-03-05T15:00:00+00:00")]);
    await settle();
    const before = core.callsOf("list_trades").length;
    const panel = screen.getByRole("region", { name: "Symbol scorecard" });
    await act(() => vi.advanceTimersByTimeAsync(SUMMARY_POLL_MS));
    act(() => coreEvents.deliver("clip-added", "null"));
    await settle();
    expect(core.callsOf("list_trades").length).toBe(before + 4);
    expect(screen.getByRole("region", { name: "Symbol scorecard" })).toBe(panel);
  });
});

describe("time of day and the scorecard", () => {
  it("buckets on the New York clock whatever the browser's zone", async () => {
    process.env.TZ = "Asia/Tokyo";
    mount([], [
      trade("2025-01-15T14:29:59+00:00"),
      trade("2025-01-15T14:30:00+00:00"),
      trade("2025-07-15T13:29:59+00:00"),
      trade("2025-07-15T13:30:00+00:00"),
    ]);
    await settle();
    const table = within(screen.getByRole("region", { name: "Time of day" })).getByRole("table");
    const rows = within(table).getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell").slice(0, 3).map((c) => c.textContent))).toEqual([
      ["Pre-market8:00 – 9:30 AM ET", "2", "2W–0L"],
      ["Opening Auction9:30 – 11:00 AM ET", "2", "2W–0L"],
      ["Midday11:00 AM – 1:00 PM ET", "—", "—"],
      ["Afternoon1:00 – 3:00 PM ET", "—", "—"],
      ["Close3:00 – 4:15 PM ET", "—", "—"],
      ["Overnight (Globex)4:15 PM – 8:00 AM ET", "—", "—"],
    ]);
  });

  it("dims a sample below 10: n=12 in the scorecard, n=8 decided in Time of day", async () => {
    const rows = Array.from({ length: 12 }, (_, i) =>
      trade(`2025-03-05T15:${String(i).padStart(2, "0")}:00+00:00`, { pnl_points: i < 4 ? 0 : i < 9 ? 2 : -1 }),
    );
    mount(rows);
    await settle();
    const score = within(screen.getByRole("region", { name: "Symbol scorecard" })).getByText("63% (n=12)");
    expect(score).not.toHaveClass("sum-stat--dim");
    const windowRate = within(screen.getByRole("region", { name: "Time of day" })).getByText("63% (n=8)");
    expect(windowRate).toHaveClass("sum-stat--dim");
    expect(windowRate).toHaveAttribute(
      "title",
      "Only 8 decided trades — treat as an anecdote, not an edge. Stats firm up around 10.",
    );
    expect(screen.getByText("Comparative stats sharpen after about 10 trades per session.")).toBeInTheDocument();
  });

  it("a scorecard row click scopes the summary to its symbol, a second click clears it", async () => {
    const user = userEvent.setup();
    const { core } = mount([trade("2025-03-05T15:00:00+00:00"), trade("2025-03-05T16:00:00+00:00", { instrument: "ES 03-25" })]);
    await settle();
    await user.click(screen.getByRole("button", { name: "ES", pressed: false }));
    await settle();
    expect(symbolScope.get()).toBe("ES");
    expect(core.callsOf("list_trades").at(-1)?.args).toMatchObject({ filter: { instrument: "ES" } });
    expect(screen.getByRole("button", { name: "Clear symbol scope ES" })).toHaveTextContent("Scoped to ES ✕");
    expect(
      within(screen.getByRole("region", { name: "Time of day" })).getByRole("columnheader", { name: "Expectancy" }),
    ).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Clear symbol scope ES" }));
    expect(symbolScope.get()).toBeNull();
  });

  it("says so when the period has no trades, the calendar staying", async () => {
    mount([], [trade("2025-03-05T15:00:00+00:00", { account: "TAG", instrument: "TAG" })]);
    await settle();
    expect(screen.getByText("No recorded trades in this period.")).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Calendar" })).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Time of day" })).toBeNull();
  });
});

describe("the calendar", () => {
  it("week mode hides a Saturday without trades and shows one with trades", async () => {
    const user = userEvent.setup();
    calendarScope.set({ mode: "week", anchor: "2025-03-05" });
    const { view } = mount([trade("2025-03-04T15:00:00+00:00", { pnl_points: 2 })]);
    await settle();
    const cal = screen.getByRole("region", { name: "Calendar" });
    expect(within(cal).getByRole("heading")).toHaveTextContent("Mar 2 – Mar 8, 2025");
    expect(within(cal).queryByRole("button", { name: /^Sat, Mar 8/ })).toBeNull();
    expect(within(cal).getByRole("button", { name: /^Fri, Mar 7/ })).toBeDisabled();
    view.unmount();
    mount([trade("2025-03-04T15:00:00+00:00", { pnl_points: 2 }), trade("2025-03-08T15:00:00+00:00", { pnl_points: -1 })]);
    await settle();
    const sat = screen.getByRole("button", { name: /^Sat, Mar 8/ });
    expect(sat).toHaveTextContent("Sat 81");
    const total = document.querySelector(".sum-week-total") as HTMLElement;
    expect(total).toHaveTextContent("2 trades");
    expect(total).toHaveTextContent("MNQ▲+1.02 · 50% (n=2)");
    // Switching modes keeps the anchor.
    await user.click(screen.getByRole("tab", { name: "Month" }));
    expect(calendarScope.get()).toEqual({ mode: "month", anchor: "2025-03-05" });
  });

  it("month mode: void cells, week subtotals, the footer, the tones and moving by a month", async () => {
    const user = userEvent.setup();
    const { core } = mount([
      trade("2025-03-03T15:00:00+00:00", { pnl_points: 3 }),
      trade("2025-03-03T16:00:00+00:00", { instrument: "ES 03-25", pnl_points: -2, pnl_estimated: true }),
    ]);
    await settle();
    const cal = screen.getByRole("region", { name: "Calendar" });
    expect(within(cal).getByRole("heading")).toHaveTextContent("March 2025");
    const grid = within(cal).getByRole("grid");
    // 1 March 2025 is a Saturday: six void cells lead.
    expect(grid.querySelectorAll(".sum-day--void").length).toBe(6 + 5);
    const day = within(grid).getByRole("button", { name: /^Mon, Mar 3 —/ });
    expect(day).toHaveClass("sum-day--mixed");
    expect(day.getAttribute("title")).toBe(
      "Mon, Mar 3 — 2 trades (by entry time)\nIncludes 1 trade with estimated P&L\nCaptured trades only.",
    );
    expect(within(grid).getAllByRole("row")[2]).toHaveTextContent("2 tradesMNQ▲+3.0ES▼−2.0≈");
    expect(document.querySelector(".sum-month-foot")).toHaveTextContent("MNQ▲+3.01 trade100% (n=1)ES▼−2.01 trade0% (n=1)");
    await user.click(within(cal).getByRole("button", { name: "Next period" }));
    expect(calendarScope.get()).toEqual({ mode: "month", anchor: "2025-04-01" });
    await settle();
    expect(core.callsOf("list_trades").at(-2)?.args).toMatchObject({
      filter: { since_rfc3339: localDayBound("2025-04-01", "start"), until_rfc3339: localDayBound("2025-04-30", "end") },
    });
    await user.click(within(cal).getByRole("button", { name: "Today" }));
    expect(calendarScope.get()).toEqual({ mode: "month", anchor: "2025-03-05" });
  });

  it("the banner counts the period's recorded trades and can be dismissed", async () => {
    const user = userEvent.setup();
    mount([], [trade("2025-02-01T15:00:00+00:00"), trade("2025-03-01T15:00:00+00:00", { account: "TAG" })]);
    await settle();
    const banner = screen.getByText("1 recorded trade so far — your calendar fills in as you record more sessions.");
    await user.click(within(banner.parentElement as HTMLElement).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(/so far — your calendar/)).toBeNull();
  });

  it("a day click opens Trades on that day, clearing outcome, points, duration and unwatched", async () => {
    const user = userEvent.setup();
    const before: TradeFilterState = {
      ...tradeFilter.get(),
      account: "A",
      direction: "long",
      outcome: "win",
      minPoints: 1,
      maxDuration: 60,
      unwatched: true,
      tag_id: "t1",
      sortKey: "pnl_points",
    };
    tradeFilter.set(before);
    symbolScope.set("MNQ");
    mount([trade("2025-03-03T15:00:00+00:00", { account: "A" })]);
    await settle();
    await user.click(screen.getByRole("button", { name: /^Mon, Mar 3 —/ }));
    expect(libraryMode.get()).toBe("trades");
    expect(tradeFilter.get()).toEqual({
      ...before,
      since: "2025-03-03T05:00:00.000Z",
      until: "2025-03-04T04:59:59.999Z",
      outcome: null,
      minPoints: null,
      maxDuration: null,
      unwatched: false,
      instrument: "MNQ",
    });
  });
});

it("waits for the aliases while the filter has account tags", async () => {
  tradeFilter.set({ ...tradeFilter.get(), accountTags: ["prop"] });
  const aliases = deferred();
  const { core } = mount([], [], { list_account_aliases: () => aliases.promise });
  await settle();
  expect(core.callsOf("list_trades")).toEqual([]);
  aliases.reject("settings unreadable");
  await settle();
  expect(core.callsOf("list_trades")[0]?.args).toMatchObject({ filter: { accounts: [] } });
});
