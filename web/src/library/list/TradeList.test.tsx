import { Profiler } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../../bridge/events";
import type { AccountAlias, OpenPosition, Tag, TradeSummary } from "../../bridge/types";
import { AccountDisplayProvider } from "../../shared/accountDisplay";
import { ToastProvider } from "../../shared/toast";
import {
  accountsAnswer,
  aliasesAnswer,
  makeClip,
  makeTrade,
  positionsAnswer,
  settingsAnswer,
  tag,
  tagsAnswer,
  tradesAnswer,
} from "../../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../../test/fakeCore";
import { DEFAULT_FILTER, type TradeFilterState, toClipFilter, tradeFilter } from "../filter/filterState";
import { REFRESH_MS, TradeList, type TradeListProps } from "./TradeList";

const TAGS = [tag("g1", "A+", "emerald"), tag("g2", "Chop", "slate")];

const ROWS: TradeSummary[] = [
  makeTrade({
    id: "r1",
    instrument: "MNQ 03-25",
    account: "SIM-1",
    entry_ts: "2025-03-05T14:30:00+00:00",
    pnl_points: 2,
    note: "held the level",
    watched_at: null,
    clips: [makeClip({ source_id: "monitor-1" })],
    tags: [TAGS[0] as Tag],
  }),
  makeTrade({ id: "r2", instrument: "ES 03-25", clip_status: "pending", entry_ts: "2025-03-05T14:20:00+00:00", pnl_points: -1, watched_at: "2025-03-05T15:00:00+00:00" }),
  makeTrade({ id: "r3", instrument: "CL 04-25", clip_status: "no_footage", entry_ts: "2025-03-05T14:10:00+00:00", pnl_points: 0, watched_at: "2025-03-05T15:00:00+00:00" }),
  makeTrade({ id: "r4", instrument: "ES 03-25", clip_status: "failed", entry_ts: "2025-03-05T14:00:00+00:00", pnl_points: 1, watched_at: "2025-03-05T15:00:00+00:00" }),
  makeTrade({ id: "m1", instrument: "TAG", account: "TAG", direction: "long", entry_ts: "2025-03-05T13:50:00+00:00", pnl_points: 0, watched_at: "2025-03-05T15:00:00+00:00" }),
];

interface Core {
  trades: TradeSummary[];
  positions: OpenPosition[];
  tags: Tag[];
  accounts: string[];
  aliases: AccountAlias[];
  badge: boolean;
}

function mount(setup: Partial<Core> = {}, handlers: Record<string, Handler> = {}, props: Partial<TradeListProps> = {}) {
  const data: Core = {
    trades: ROWS,
    positions: [],
    tags: TAGS,
    accounts: ["SIM-1", "SIM-2"],
    aliases: [],
    badge: true,
    ...setup,
  };
  const core = installFakeCore({
    list_trades: () => tradesAnswer(data.trades),
    list_open_positions: () => positionsAnswer(data.positions),
    list_tags: () => tagsAnswer(data.tags),
    list_accounts: () => accountsAnswer(data.accounts),
    list_account_aliases: () => aliasesAnswer(data.aliases),
    get_settings: () => settingsAnswer({ show_new_trade_badge: data.badge }),
    ...handlers,
  });
  const onOpenTrade = vi.fn();
  const onNavigate = vi.fn();
  const onRows = vi.fn();
  let commits = 0;
  const view = render(
    <ToastProvider>
      <AccountDisplayProvider>
        <Profiler id="list" onRender={() => commits++}>
          <TradeList onOpenTrade={onOpenTrade} onNavigate={onNavigate} onRows={onRows} {...props} />
        </Profiler>
      </AccountDisplayProvider>
    </ToastProvider>,
  );
  return { core, data, view, onOpenTrade, onNavigate, onRows, commits: () => commits };
}

const settle = () => act(() => flush(10));
const setFilter = (changes: Partial<TradeFilterState>) => tradeFilter.set({ ...tradeFilter.get(), ...changes });
const lastTradesArgs = (core: ReturnType<typeof installFakeCore>) => core.callsOf("list_trades").at(-1)?.args;
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);

// jsdom lays nothing out: the table's scroller gets the height of a window's worth of rows.
const clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeEach(() => {
  tradeFilter.set({ ...DEFAULT_FILTER, accountTags: [] });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("lib-table-wrap") ? 800 : 0;
    },
  });
});
afterEach(() => {
  vi.useRealTimers();
  if (clientHeight) Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeight);
});

describe("the filtered load and the rows", () => {
  it("loads with the state's ClipFilter and sort, and draws every row state", async () => {
    const { core, onRows } = mount();
    await settle();
    // Every key, each null (the filter's own tests pin the record).
    expect(lastTradesArgs(core)).toEqual({
      filter: toClipFilter(tradeFilter.get(), []),
      sortKey: "time",
      sortDir: "desc",
    });
    const open = screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" });
    expect(within(open).getByText("New")).toHaveClass("lib-status", "lib-status--new");
    expect(within(open).getByText('"held the level"')).toHaveAttribute("title", "held the level");
    expect(within(open).getByText("Mar 5 · 09:30:00 AM")).toBeInTheDocument();
    const pending = screen.getByLabelText("ES long trade at 09:20:00 AM — Processing…");
    expect(pending).toHaveClass("lib-row--noclip");
    expect(pending).not.toHaveAttribute("role");
    expect(within(pending).getByText("Processing…")).toHaveClass("lib-status--pending");
    expect(screen.getByLabelText("CL long trade at 09:10:00 AM — No clip")).toBeInTheDocument();
    expect(screen.getByLabelText("ES long trade at 09:00:00 AM — Failed")).toBeInTheDocument();
    const moment = screen.getByLabelText("TAG long trade at 08:50:00 AM — Processing…".replace(" — Processing…", ""), {
      exact: false,
    });
    expect(within(moment).getAllByRole("cell")[2]).toHaveTextContent("—");
    expect(onRows).toHaveBeenLastCalledWith(expect.arrayContaining([expect.objectContaining({ id: "r1" })]));
  });

  it("shows the three figures over every listed row", async () => {
    mount();
    await settle();
    const stats = document.querySelector(".lib-stats") as HTMLElement;
    expect(stats).toHaveTextContent("Net points▲+2.0▲+0.4 avg / trade");
    expect(stats).toHaveTextContent("Trades5all time");
    // Scratches (r3 and the moment) are out: 2 wins, 1 loss.
    expect(stats).toHaveTextContent("Win rate67%2W · 1L");
  });

  it("opens a ready row by click, Enter or Space, and nothing else", async () => {
    const user = userEvent.setup();
    const { onOpenTrade } = mount();
    await settle();
    const row = screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" });
    await user.click(row);
    row.focus();
    await user.keyboard("{Enter}");
    await user.keyboard(" ");
    expect(onOpenTrade).toHaveBeenCalledTimes(3);
    expect(onOpenTrade.mock.calls[0]?.[0]).toMatchObject({ id: "r1" });
    await user.click(screen.getByLabelText("ES long trade at 09:20:00 AM — Processing…"));
    // The row's tag picker and trash keep their clicks and keys.
    await user.click(within(row).getByRole("button", { name: "Edit tags" }));
    await user.keyboard("{Escape}");
    within(row).getByRole("button", { name: "Delete MNQ trade" }).focus();
    await user.keyboard("{Enter}");
    expect(onOpenTrade).toHaveBeenCalledTimes(3);
  });

  it("Tab reaches a ready row", async () => {
    const user = userEvent.setup();
    mount({ trades: [ROWS[0] as TradeSummary] });
    await settle();
    const row = screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" });
    for (let i = 0; i < 30 && document.activeElement !== row; i++) await user.tab();
    expect(row).toHaveFocus();
  });

  it("sort headers toggle their caret and aria-sort; a new column starts descending", async () => {
    const user = userEvent.setup();
    const { core } = mount();
    await settle();
    const header = (name: string) => screen.getByRole("columnheader", { name: new RegExp(`^${name}`) });
    expect(header("Time")).toHaveAttribute("aria-sort", "descending");
    expect(header("Time")).toHaveTextContent("Time▼");
    expect(header("Pts")).toHaveAttribute("aria-sort", "none");
    await user.click(within(header("Time")).getByRole("button"));
    expect(header("Time")).toHaveAttribute("aria-sort", "ascending");
    expect(header("Time")).toHaveTextContent("Time▲");
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ sortKey: "time", sortDir: "asc" });
    await user.click(within(header("Pts")).getByRole("button"));
    await settle();
    expect(header("Pts")).toHaveAttribute("aria-sort", "descending");
    expect(header("Time")).toHaveAttribute("aria-sort", "none");
    expect(lastTradesArgs(core)).toMatchObject({ sortKey: "pnl_points", sortDir: "desc" });
    expect(screen.getByRole("columnheader", { name: "Account" })).not.toHaveAttribute("aria-sort");
  });

  it("waits for the aliases while account tags are selected, then loads at once", async () => {
    setFilter({ accountTags: ["prop"] });
    const aliases: Deferred = deferred();
    const { core } = mount({}, { list_account_aliases: () => aliases.promise });
    await settle();
    expect(core.callsOf("list_trades")).toEqual([]);
    aliases.resolve(aliasesAnswer([{ id: "1", account: "SIM-2", nickname: "", tags: ["Prop"] }]));
    await settle();
    expect(core.callsOf("list_trades").length).toBeGreaterThan(0);
    expect(core.callsOf("list_trades").every((c) => (c.args.filter as { accounts: unknown }).accounts !== null)).toBe(
      true,
    );
    expect(lastTradesArgs(core)).toMatchObject({ filter: { accounts: ["SIM-2"] } });
  });

  it("drops an answer for a filter that is no longer current, and one older than an answer applied", async () => {
    const held: Deferred[] = [];
    const { core } = mount({}, { list_trades: () => {
      const d = deferred();
      held.push(d);
      return d.promise;
    } });
    await settle();
    // The first load is in flight; the user narrows to ES.
    act(() => setFilter({ instrument: "ES" }));
    await settle();
    const esCalls = core.callsOf("list_trades").filter((c) => (c.args.filter as { instrument: unknown }).instrument === "ES");
    expect(esCalls.length).toBeGreaterThan(0);
    const esRows = ROWS.filter((r) => r.instrument.startsWith("ES"));
    const last = held.length - 1;
    held[last]?.resolve(tradesAnswer(esRows));
    await settle();
    for (let i = 0; i < last; i++) held[i]?.resolve(tradesAnswer(ROWS));
    await settle();
    expect(screen.queryByRole("button", { name: /^Open MNQ/ })).toBeNull();
    expect(screen.getAllByLabelText(/^ES long trade/)).toHaveLength(2);

    // A refresh, then a load of the same filter: the older answer, arriving last, is dropped.
    act(() => coreEvents.deliver("clip-added", "null"));
    await settle();
    act(() => setFilter({ instrument: "ES" }));
    await settle();
    const [older, newer] = held.slice(-2);
    newer?.resolve(tradesAnswer([ROWS[3] as TradeSummary]));
    await settle();
    older?.resolve(tradesAnswer(esRows));
    await settle();
    expect(screen.getAllByLabelText(/^ES long trade/)).toHaveLength(1);
  });
});

describe("the refresh", () => {
  it("re-reads five lists every 4 s and on clip-added, and an unchanged answer commits nothing", async () => {
    vi.useFakeTimers();
    const { core, data, commits } = mount();
    await settle();
    const before = commits();
    const counts = () =>
      ["list_trades", "list_open_positions", "list_tags", "list_accounts", "list_account_aliases"].map(
        (c) => core.callsOf(c).length,
      );
    const start = counts();
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
    expect(counts()).toEqual(start.map((n) => n + 1));
    expect(commits()).toBe(before);

    // The pending trade's clips are cut: the next refresh makes it openable.
    data.trades = ROWS.map((r) => (r.id === "r2" ? { ...r, clip_status: "ready" as const } : r));
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
    expect(screen.getByRole("button", { name: "Open ES long trade at 09:20:00 AM" })).toBeInTheDocument();

    act(() => coreEvents.deliver("clip-added", "null"));
    await settle();
    expect(counts()[1]).toBe(start[1] as number + 3);
  });

  it("asks for the list once on showing; aliases reload it only when the tagged accounts change", async () => {
    vi.useFakeTimers();
    const { core, data } = mount({ aliases: [{ id: "1", account: "SIM-1", nickname: "", tags: ["prop"] }] });
    await settle();
    expect(core.callsOf("list_trades")).toHaveLength(1);

    // No account tag selected: a renamed alias is only read.
    data.aliases = [{ id: "1", account: "SIM-1", nickname: "Main", tags: ["prop"] }];
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
    expect(core.callsOf("list_trades")).toHaveLength(2);

    act(() => setFilter({ accountTags: ["prop"] }));
    await settle();
    expect(core.callsOf("list_trades")).toHaveLength(3);
    expect(lastTradesArgs(core)).toMatchObject({ filter: { accounts: ["SIM-1"] } });

    // The tag moves to another account: the refresh's read, then a load for the new accounts.
    data.aliases = [{ id: "2", account: "SIM-2", nickname: "", tags: ["prop"] }];
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
    expect(core.callsOf("list_trades")).toHaveLength(5);
    expect(lastTradesArgs(core)).toMatchObject({ filter: { accounts: ["SIM-2"] } });
  });

  const REFRESH_READS = ["list_trades", "list_open_positions", "list_tags", "list_accounts", "list_account_aliases"];

  /** Holds every call of `cmd` until the test releases it. */
  function holding(cmd: string) {
    const held: Deferred[] = [];
    const handler: Handler = () => {
      const d = deferred();
      held.push(d);
      return d.promise;
    };
    return { held, handlers: { [cmd]: handler } };
  }
  const tick = async () => {
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
  };

  it.each(REFRESH_READS.flatMap((cmd) => [{ cmd, outcome: "answer" }, { cmd, outcome: "failure" }]))(
    "$cmd is not sent again while unanswered, the others go on; after its $outcome the next tick sends it",
    async ({ cmd, outcome }) => {
      vi.useFakeTimers();
      const { held, handlers } = holding(cmd);
      const { core } = mount({}, handlers);
      await settle();
      const counts = () => REFRESH_READS.map((c) => core.callsOf(c).length);
      const start = counts();
      const slow = REFRESH_READS.indexOf(cmd);
      const others = (n: number) => start.map((c, i) => (i === slow ? (start[slow] as number) : c + n));

      // (Ticks only: the account display's own reads of two of these lists follow "clip-added".)
      await tick();
      await tick();
      await tick();
      expect(counts()).toEqual(others(3));

      const answers: Record<string, unknown> = {
        list_trades: tradesAnswer(ROWS),
        list_open_positions: positionsAnswer([]),
        list_tags: tagsAnswer(TAGS),
        list_accounts: accountsAnswer([]),
        list_account_aliases: aliasesAnswer([]),
      };
      for (const d of held) {
        if (outcome === "answer") d.resolve(answers[cmd]);
        else d.reject("database is locked");
      }
      await settle();
      const released = counts();
      expect(released[slow]).toBe(start[slow]);
      await tick();
      expect(counts()).toEqual(released.map((c) => c + 1));
    },
  );

  it("a filter change while a refresh read is unanswered still loads, and the stale answer is dropped", async () => {
    vi.useFakeTimers();
    const { held, handlers } = holding("list_trades");
    const { core } = mount({}, handlers);
    await settle();
    for (const d of held) d.resolve(tradesAnswer(ROWS));
    await settle();
    expect(screen.getByRole("button", { name: /^Open MNQ/ })).toBeInTheDocument();

    // A refresh for every instrument is held; the user narrows to ES.
    await tick();
    const stale = held.at(-1) as Deferred;
    act(() => setFilter({ instrument: "ES" }));
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { instrument: "ES" } });
    const sent = core.callsOf("list_trades").length;
    await tick();
    act(() => coreEvents.deliver("clip-added", "null"));
    await settle();
    expect(core.callsOf("list_trades")).toHaveLength(sent);

    const esRows = ROWS.filter((r) => r.instrument.startsWith("ES"));
    held.at(-1)?.resolve(tradesAnswer(esRows));
    await settle();
    stale.resolve(tradesAnswer(ROWS));
    await settle();
    expect(screen.queryByRole("button", { name: /^Open MNQ/ })).toBeNull();
    expect(screen.getAllByLabelText(/^ES long trade/)).toHaveLength(2);

    // The refresh goes again, with the current filter.
    await tick();
    expect(core.callsOf("list_trades")).toHaveLength(sent + 1);
    expect(lastTradesArgs(core)).toMatchObject({ filter: { instrument: "ES" } });
  });

  it("a refresh failure leaves what is shown; a refresh success clears a failed load", async () => {
    let fail = true;
    mount({}, {
      list_trades: () => {
        if (fail) throw "database is locked";
        return tradesAnswer(ROWS);
      },
    });
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't load your trades");
    expect(screen.getByRole("alert")).toHaveTextContent("The library didn't answer. Your trades are still on disk — try again.");
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" })).toBeInTheDocument();
  });
});

describe("open positions", () => {
  const entry = "2025-03-05T14:30:00+00:00";
  const position: OpenPosition = { instrument: "ES 03-25", account: "SIM-1", direction: "short", size: 2, entry_ts: entry };

  it("reads Live now at 600 s and stale? from 601 s, the clock moving each second", async () => {
    vi.useFakeTimers({ now: Date.parse(entry) + 599_000 });
    mount({ positions: [position] });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const live = screen.getByLabelText("Live ES short position, open 10:00");
    expect(live).toHaveClass("lib-row--live");
    expect(within(live).getByText("Live now")).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const stale = screen.getByLabelText("Possibly stale ES short position, open 10:01");
    expect(within(stale).getByText("stale?")).toHaveAttribute(
      "title",
      "Position open over 10 min — broker sidecar may be disconnected",
    );
  });

  it("a position first listed long after the list opened reads its age from now at once", async () => {
    // The clock only runs while positions are listed: the one it kept from mounting is an hour old.
    vi.useFakeTimers({ now: Date.parse(entry) + 601_000 - 3_600_000 });
    const { data } = mount();
    await settle();
    vi.setSystemTime(Date.parse(entry) + 601_000 - REFRESH_MS);
    data.positions = [position];
    await act(() => vi.advanceTimersByTimeAsync(REFRESH_MS));
    await settle();
    expect(screen.getByLabelText("Possibly stale ES short position, open 10:01")).toHaveClass("lib-row--live");
  });

  it("Flatten asks first, then flattens the full instrument and re-reads the positions", async () => {
    const user = userEvent.setup();
    const { core, data } = mount({ positions: [position] }, { flatten_position: () => null });
    await settle();
    await user.click(screen.getByRole("button", { name: "Flatten ES position" }));
    const dialog = screen.getByRole("dialog", { name: "Force ES flat?" });
    expect(dialog).toHaveTextContent(
      "Velto will treat this open position as closed. Use this only when your trading platform shows you flat.",
    );
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(core.callsOf("flatten_position")).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Flatten ES position" }));
    data.positions = [];
    const reads = core.callsOf("list_open_positions").length;
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Flatten" }));
    await settle();
    expect(core.callsOf("flatten_position")).toEqual([
      { cmd: "flatten_position", args: { instrument: "ES 03-25", account: "SIM-1" } },
    ]);
    expect(core.callsOf("list_open_positions").length).toBe(reads + 1);
    expect(screen.queryByLabelText(/ES short position/)).toBeNull();
  });

  it("Export CSV is disabled on an empty list even with an open position", async () => {
    mount({ trades: [], positions: [position] });
    await settle();
    expect(screen.getByRole("button", { name: "Export CSV" })).toBeDisabled();
    expect(screen.queryByText("No trades yet")).toBeNull();
  });
});

describe("selection and bulk delete", () => {
  it("the trash only starts a selection; the header box selects the trades only", async () => {
    const user = userEvent.setup();
    const { core } = mount({
      positions: [{ instrument: "NQ", account: "SIM-1", direction: "long", size: 1, entry_ts: "2025-03-05T14:30:00+00:00" }],
    });
    await settle();
    await user.click(screen.getByRole("button", { name: "Delete MNQ trade" }));
    expect(core.callsOf("delete_clips")).toEqual([]);
    expect(screen.queryByRole("button", { name: /^Delete .* trade$/ })).toBeNull();
    expect(screen.getByRole("checkbox", { name: "Select MNQ trade at 09:30:00 AM" })).toBeChecked();
    const bar = screen.getByRole("region", { name: "Selected trades" });
    expect(bar).toHaveTextContent("1 selected");
    const all = screen.getByRole("checkbox", { name: "Select all trades" });
    expect(all).toHaveProperty("indeterminate", true);
    await user.click(all);
    expect(bar).toHaveTextContent("5 selected");
    expect(all).toBeChecked();
    await user.click(all);
    expect(screen.queryByRole("region", { name: "Selected trades" })).toBeNull();
  });

  async function deleteThree(answer: Handler) {
    const user = userEvent.setup();
    const mounted = mount({}, { delete_clips: answer });
    await settle();
    await user.click(screen.getByRole("button", { name: "Delete MNQ trade" }));
    await user.click(screen.getByRole("checkbox", { name: "Select ES trade at 09:20:00 AM" }));
    await user.click(screen.getByRole("checkbox", { name: "Select CL trade at 09:10:00 AM" }));
    await user.click(screen.getByRole("button", { name: "Delete selected trades" }));
    const dialog = screen.getByRole("dialog", { name: "Delete 3 trades?" });
    expect(dialog).toHaveTextContent(
      "This permanently removes the recorded clips for these 3 trades. Your raw footage is untouched, but the clips can't be recovered.",
    );
    const reads = mounted.core.callsOf("list_trades").length;
    await user.click(within(dialog).getByRole("button", { name: "Delete 3" }));
    await settle();
    expect(mounted.core.callsOf("delete_clips")[0]?.args).toEqual({ tradeIds: ["r1", "r2", "r3"] });
    return { ...mounted, reads };
  }

  it("a partial failure re-reads the list and says how many failed", async () => {
    const { core, reads } = await deleteThree(() => ({ deleted: 2, failed: 1 }));
    expect(core.callsOf("list_trades").length).toBe(reads + 1);
    expect(toasts()).toContain("Deleted 2 — 1 failed");
    expect(screen.queryByRole("region", { name: "Selected trades" })).toBeNull();
    expect(core.tracked()).toContainEqual({ event: "feature_used", props: { feature: "bulk_delete", count: 3 } });
  });

  it("a failed call re-reads and keeps the selection", async () => {
    const { core, reads } = await deleteThree(() => {
      throw "journal is busy";
    });
    expect(core.callsOf("list_trades").length).toBe(reads + 1);
    expect(toasts()).toContain("Bulk delete failed — journal is busy");
    expect(screen.getByRole("region", { name: "Selected trades" })).toHaveTextContent("3 selected");
  });

  it("a full success removes the rows at once, singular for one", async () => {
    const user = userEvent.setup();
    const { core } = mount({}, { delete_clips: () => ({ deleted: 1, failed: 0 }) });
    await settle();
    await user.click(screen.getByRole("button", { name: "Delete MNQ trade" }));
    await user.click(screen.getByRole("button", { name: "Delete selected trades" }));
    const dialog = screen.getByRole("dialog", { name: "Delete 1 trade?" });
    expect(dialog).toHaveTextContent("for this trade.");
    const reads = core.callsOf("list_trades").length;
    await user.click(within(dialog).getByRole("button", { name: "Delete 1" }));
    await settle();
    expect(toasts()).toContain("1 trade deleted");
    expect(screen.queryByRole("button", { name: /Open MNQ/ })).toBeNull();
    expect(core.callsOf("list_trades").length).toBe(reads);
  });
});

describe("CSV export", () => {
  it("asks the save dialog for the local-date name, exports the current filter and reports the count", async () => {
    const user = userEvent.setup();
    setFilter({ instrument: "ES" });
    const { core } = mount({}, {
      "plugin:dialog|save": () => "/home/u/out.csv",
      export_trades_csv: () => 5,
    });
    await settle();
    await user.click(screen.getByRole("button", { name: "Export CSV" }));
    await settle();
    const now = new Date();
    const day = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
    expect(core.callsOf("plugin:dialog|save")[0]?.args).toEqual({
      options: { defaultPath: `velto-trades-${day}.csv`, filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
    expect(core.callsOf("export_trades_csv")[0]?.args).toMatchObject({ dest: "/home/u/out.csv", filter: { instrument: "ES" } });
    expect(toasts()).toContain("Exported 5 trades");
  });

  it.each([
    [() => null, () => 1, []],
    [() => "/x.csv", () => 1, ["Exported 1 trade"]],
    [() => "/x.csv", () => { throw "disk full"; }, ["Export failed: disk full"]],
    [() => { throw "no dialog"; }, () => 1, ["Export failed: no dialog"]],
  ] as [Handler, Handler, string[]][])("dialog and export answers give %#", async (dialog, exporter, shown) => {
    const user = userEvent.setup();
    const { core } = mount({}, { "plugin:dialog|save": dialog, export_trades_csv: exporter });
    await settle();
    await user.click(screen.getByRole("button", { name: "Export CSV" }));
    await settle();
    expect(toasts()).toEqual(shown);
    if (shown.length === 0) expect(core.callsOf("export_trades_csv")).toEqual([]);
  });
});

describe("empty and failed states", () => {
  it("No trades yet leads to the Record tab, and waits while recording", async () => {
    const user = userEvent.setup();
    const { onNavigate, view } = mount({ trades: [] });
    await settle();
    expect(screen.getByText("No trades yet")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Start recording" }));
    expect(onNavigate).toHaveBeenCalledWith("record");
    view.unmount();
    mount({ trades: [] }, {}, { recordingActive: true });
    await settle();
    expect(screen.getByRole("button", { name: "Start recording" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Start recording" })).toHaveAttribute("title", "Recording in progress");
  });

  it("No trades match offers Clear filters, which also resets the sort", async () => {
    const user = userEvent.setup();
    setFilter({ outcome: "win", sortKey: "size_peak" });
    mount({ trades: [] });
    await settle();
    expect(screen.getByText("No trades match")).toBeInTheDocument();
    expect(screen.getByText("Nothing fits the current filters. Try widening them.")).toBeInTheDocument();
    await user.click(within(document.querySelector(".lib-empty") as HTMLElement).getByRole("button", { name: "Clear filters" }));
    expect(tradeFilter.get()).toEqual({ ...DEFAULT_FILTER, accountTags: [] });
  });
  it("shows no figures while the list is unread or could not be read, and the trades' once it is", async () => {
    const held: Deferred[] = [];
    let fail = false;
    mount({}, {
      list_trades: () => {
        if (fail) throw "database is locked";
        const d = deferred();
        held.push(d);
        return d.promise;
      },
    });
    const stats = () => (document.querySelector(".lib-stats") as HTMLElement).textContent;
    const unread = "Net points——Trades—all timeWin rate——";
    await settle();
    expect(stats()).toBe(unread);
    held.forEach((d) => d.resolve(tradesAnswer(ROWS)));
    await settle();
    expect(stats()).toContain("Trades5all time");
    // A narrower filter that cannot be read: the box, and no figures of the rows it replaced.
    fail = true;
    act(() => setFilter({ instrument: "ES" }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't load your trades");
    expect(stats()).toBe("Net points——Trades—filteredWin rate——");
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    held.forEach((d) => d.resolve(tradesAnswer(ROWS.filter((r) => r.instrument.startsWith("ES")))));
    await settle();
    expect(stats()).toContain("Trades2filtered");
  });
});

describe("row tags", () => {
  it("shows a change at once, saves the ids in order and re-reads the tags", async () => {
    const user = userEvent.setup();
    const { core } = mount({}, { set_trade_tags: () => null });
    await settle();
    const row = screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" });
    await user.click(within(row).getByRole("button", { name: "Edit tags" }));
    const tagReads = core.callsOf("list_tags").length;
    await user.click(within(screen.getByRole("listbox", { name: "Tags" })).getByRole("option", { name: "Chop" }));
    expect(within(row).getByRole("button", { name: "Edit tags" })).toHaveTextContent("A+Chop");
    await settle();
    expect(core.callsOf("set_trade_tags")[0]?.args).toEqual({ tradeId: "r1", tagIds: ["g1", "g2"] });
    expect(core.callsOf("list_tags").length).toBe(tagReads + 1);
  });

  it("a failed save restores the row's tags from a fresh list", async () => {
    const user = userEvent.setup();
    mount({}, {
      set_trade_tags: () => {
        throw "no such tag";
      },
    });
    await settle();
    const row = screen.getByRole("button", { name: "Open MNQ long trade at 09:30:00 AM" });
    await user.click(within(row).getByRole("button", { name: "Edit tags" }));
    await user.click(within(screen.getByRole("listbox", { name: "Tags" })).getByRole("option", { name: "Chop" }));
    await settle();
    expect(toasts()).toContain("Tags failed — no such tag");
    expect(within(row).getByRole("button", { name: "Edit tags" })).toHaveTextContent(/^A\+$/);
  });
});

describe("the filter bar", () => {
  it("offers the listed roots, the selected one, and TAG for a listed moment", async () => {
    const user = userEvent.setup();
    const { core } = mount();
    await settle();
    const instruments = screen.getByRole("combobox", { name: "Filter by instrument" });
    expect([...(instruments as HTMLSelectElement).options].map((o) => o.text)).toEqual([
      "All instruments",
      "MNQ",
      "ES",
      "CL",
      "TAG",
    ]);
    await user.selectOptions(instruments, "ES");
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { instrument: "ES" } });
    expect([...(screen.getByRole("combobox", { name: "Filter by instrument" }) as HTMLSelectElement).options].map((o) => o.text)).toEqual(
      ["All instruments", "ES", "MNQ", "CL", "TAG"],
    );
  });

  it("lists every control with its options", async () => {
    mount({ aliases: [{ id: "1", account: "SIM-1", nickname: "Main", tags: ["Prop", "eval"] }, { id: "2", account: "SIM-2", nickname: "", tags: ["prop"] }] });
    await settle();
    const options = (name: string) =>
      [...(screen.getByRole("combobox", { name }) as HTMLSelectElement).options].map((o) => o.text);
    expect(options("Filter by account")).toEqual(["All accounts", "Main", "SIM-2"]);
    expect(options("Filter by account tag")).toEqual(["Account tags…", "eval", "Prop"]);
    expect(options("Filter by direction")).toEqual(["Long & short", "Long", "Short"]);
    expect(options("Filter by outcome")).toEqual(["Win & loss", "Wins", "Losses"]);
    expect(options("Filter by tag")).toEqual(["All tags", "A+", "Chop"]);
    expect(screen.getByRole("checkbox", { name: "Show unwatched trades only" })).not.toBeChecked();
    expect(screen.getByRole("button", { name: "Filter by date range" })).toHaveTextContent("Any dates ▾");
    expect(screen.getByRole("button", { name: "More filters" })).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByRole("button", { name: "Clear filters" })).toBeNull();
  });

  it("sends unwatched true when ticked and null when unticked", async () => {
    const user = userEvent.setup();
    const { core } = mount();
    await settle();
    await user.click(screen.getByRole("checkbox", { name: "Show unwatched trades only" }));
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { unwatched: true } });
    expect(screen.getByRole("button", { name: "Clear filters" })).toBeInTheDocument();
    await user.click(screen.getByRole("checkbox", { name: "Show unwatched trades only" }));
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { unwatched: null } });
  });

  it("hides the check box without the badge, while a remembered unwatched still filters", async () => {
    setFilter({ unwatched: true });
    const { core } = mount({ badge: false });
    await settle();
    expect(screen.queryByRole("checkbox", { name: "Show unwatched trades only" })).toBeNull();
    expect(screen.queryByText("New")).toBeNull();
    expect(screen.getByRole("button", { name: "Clear filters" })).toBeInTheDocument();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { unwatched: true } });
  });

  it("account tags: chips remove, the choice appends", async () => {
    const user = userEvent.setup();
    const { core } = mount({ aliases: [{ id: "1", account: "SIM-1", nickname: "", tags: ["prop", "eval"] }] });
    await settle();
    await user.selectOptions(screen.getByRole("combobox", { name: "Filter by account tag" }), "prop");
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { accounts: ["SIM-1"] } });
    await user.click(screen.getByRole("button", { name: "Remove account tag filter prop" }));
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { accounts: null } });
  });

  it("More filters counts the bounds, cuts durations toward zero and starts open with a bound set", async () => {
    const user = userEvent.setup();
    const { core, view } = mount();
    await settle();
    await user.click(screen.getByRole("button", { name: "More filters" }));
    await user.type(screen.getByRole("spinbutton", { name: "Min duration seconds" }), "12.9");
    await user.type(screen.getByRole("spinbutton", { name: "Min points" }), "-1.5");
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { min_duration_secs: 12, min_pnl_points: -1.5 } });
    expect(screen.getByRole("button", { name: "More filters (2)" })).toHaveAttribute("aria-expanded", "true");
    await user.clear(screen.getByRole("spinbutton", { name: "Min points" }));
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({ filter: { min_pnl_points: null } });
    view.unmount();
    // The filter outlives the list; the open row is drawn afresh (open, as a bound is set).
    mount();
    await settle();
    expect(screen.getByRole("button", { name: "More filters (1)" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("spinbutton", { name: "Min duration seconds" })).toHaveValue(12);
  });

  it("the date picker chooses a range in local days", async () => {
    const user = userEvent.setup();
    setFilter({ since: "2025-03-01T05:00:00.000Z" });
    const { core } = mount();
    await settle();
    await user.click(screen.getByRole("button", { name: "Filter by date range" }));
    const dialog = screen.getByRole("dialog", { name: "Choose a date range" });
    expect(dialog).toHaveTextContent("March 2025");
    expect(within(dialog).getByRole("button", { name: "2025-03-01" })).toHaveAttribute("aria-pressed", "true");
    await user.click(within(dialog).getByRole("button", { name: "Clear" }));
    expect(screen.getByRole("dialog", { name: "Choose a date range" })).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "2025-03-10" }));
    expect(screen.getByRole("button", { name: "Filter by date range" })).toHaveTextContent("Mar 10 →");
    await user.click(within(dialog).getByRole("button", { name: "2025-03-08" }));
    expect(screen.getByRole("button", { name: "Filter by date range" })).toHaveTextContent("Mar 8 – Mar 10");
    expect(within(dialog).getByRole("button", { name: "2025-03-09" })).toHaveClass("lib-cal-day--range");
    await settle();
    expect(lastTradesArgs(core)).toMatchObject({
      filter: { since_rfc3339: "2025-03-08T05:00:00.000Z", until_rfc3339: "2025-03-11T03:59:59.999Z" },
    });
    await user.click(within(dialog).getByRole("button", { name: "Next month" }));
    expect(dialog).toHaveTextContent("April 2025");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Filter by date range" }));
    fireEvent.mouseDown(screen.getByTestId("lib-cal-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

it("keeps only the rows near the view in the document", async () => {
  const many = Array.from({ length: 300 }, (_, i) =>
    makeTrade({ id: `x${i}`, entry_ts: new Date(Date.parse("2025-03-05T14:00:00Z") - i * 60_000).toISOString() }),
  );
  mount({ trades: many });
  await settle();
  const table = screen.getByRole("table");
  expect(table).toHaveAttribute("aria-rowcount", "301");
  const rows = within(table).getAllByRole("button", { name: /^Open MNQ/ });
  expect(rows.length).toBeGreaterThan(0);
  expect(rows.length).toBeLessThan(60);
  expect(rows[0]?.closest("tr")).toHaveAttribute("aria-rowindex", "2");
});

it("keeps the focused row in the document while it is scrolled out of view, so Tab goes on from it", async () => {
  const many = Array.from({ length: 300 }, (_, i) =>
    makeTrade({ id: `x${i}`, entry_ts: new Date(Date.parse("2025-03-05T14:00:00Z") - i * 60_000).toISOString() }),
  );
  mount({ trades: many });
  await settle();
  const table = screen.getByRole("table");
  const third = within(table).getAllByRole("button", { name: /^Open MNQ/ })[2] as HTMLElement;
  act(() => third.focus());
  const wrap = table.closest(".lib-table-wrap") as HTMLElement;
  await act(async () => {
    wrap.scrollTop = 200 * 44;
    wrap.dispatchEvent(new Event("scroll"));
    await flush(10);
  });
  expect(third.isConnected).toBe(true);
  expect(document.activeElement).toBe(third);
  const indices = [...table.querySelectorAll("tbody tr[aria-rowindex]")].map((r) => Number(r.getAttribute("aria-rowindex")));
  expect(indices[0]).toBe(4);
  expect(indices[1]).toBeGreaterThan(150);
  // A spacer stands for the rows between the focused one and the window.
  const gap = third.closest("tr")?.nextElementSibling;
  expect(gap).toHaveClass("lib-spacer");
  expect(gap).toHaveAttribute("aria-hidden", "true");
});
