import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import { shell } from "../../bridge/shell";
import { Subscriptions } from "../../bridge/subscriptions";
import type { AccountAlias, OpenPosition, Tag, TradeSummary } from "../../bridge/types";
import type { TabId } from "../../frame/tabs";
import { ConfirmModal } from "../../shared/ConfirmModal";
import { PointsValue } from "../../shared/PointsValue";
import { useAccountDisplay } from "../../shared/accountDisplay";
import { type AnswerText, answerChanged } from "../../shared/answers";
import { LONG_TOAST_MS, useToast } from "../../shared/toast";
import { FilterBar, MoreFilters } from "../filter/FilterBar";
import {
  type FilterAction,
  type TradeFilterState,
  accountsForTags,
  dispatchFilter,
  instrumentRoot,
  isFilterActive,
  numericBoundCount,
  toClipFilter,
  tradeFilter,
  useTradeFilter,
} from "../filter/filterState";
import { TradeTable } from "./TradeTable";
import { csvFileName, plural, pruneSelection, selectionState, tradeStats } from "./tradeListModel";

export const REFRESH_MS = 4000;
const CLOCK_MS = 1000;

export interface TradeListProps {
  onOpenTrade: (trade: TradeSummary) => void;
  onNavigate: (tab: TabId) => void;
  onRows: (rows: TradeSummary[]) => void;
  /** Whether a recording runs now (the "Start recording" button waits for it to end). */
  recordingActive?: boolean;
}

type TradesRead = "load" | "refresh" | "post-tag" | "post-bulk-delete";

/** The reads of a refresh besides the list, each sent on its own. */
type RefreshRead = "positions" | "tags" | "accounts" | "aliases";

const READ_FAILURE: Record<TradesRead, string> = {
  load: "listTrades failed:",
  refresh: "listTrades (clip-added) failed:",
  "post-tag": "listTrades (post-tag) failed:",
  "post-bulk-delete": "listTrades (post-bulk-delete) failed:",
};

/** The Trades mode of the Library: stats, filters, open positions and the closed trades. */
export function TradeList({ onOpenTrade, onNavigate, onRows, recordingActive = false }: TradeListProps) {
  const toast = useToast();
  const filter = useTradeFilter();
  const [rows, setRowsState] = useState<TradeSummary[]>([]);
  const [positions, setPositions] = useState<OpenPosition[]>([]);
  const [tags, setTags] = useState<Tag[]>([]);
  const [accounts, setAccounts] = useState<string[]>([]);
  const [aliases, setAliases] = useState<AccountAlias[]>([]);
  const [aliasesAnswered, setAliasesAnswered] = useState(false);
  const [badge, setBadge] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [flattening, setFlattening] = useState<OpenPosition | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [moreOpen, setMoreOpen] = useState(() => numericBoundCount(tradeFilter.get()) > 0);

  // Whenever the rows change, ids no longer listed leave the selection.
  const rowsNow = useRef<TradeSummary[]>([]);
  const setRows = useCallback((next: TradeSummary[] | ((list: TradeSummary[]) => TradeSummary[])) => {
    const value = typeof next === "function" ? next(rowsNow.current) : next;
    rowsNow.current = value;
    setRowsState(value);
    setSelection((sel) => pruneSelection(sel, value));
  }, []);

  const display = useAccountDisplay(useMemo(() => [...accounts, ...positions.map((p) => p.account)], [accounts, positions]));

  // The texts each shown list came from (keepIfSame).
  const rowsText = useRef<string | undefined>(undefined);
  const positionsText = useRef<string | undefined>(undefined);
  const tagsText = useRef<string | undefined>(undefined);
  const accountsText = useRef<string | undefined>(undefined);
  const aliasesText = useRef<string | undefined>(undefined);

  // Latest values for reads started from timers and events.
  const latest = useRef({ filter, aliases, aliasesAnswered });
  useEffect(() => {
    latest.current = { filter, aliases, aliasesAnswered };
  });

  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // Trade reads carry a sequence number: an answer older than one applied, or for a filter
  // that is no longer current, is dropped.
  const readSeq = useRef(0);
  const appliedSeq = useRef(0);
  // Trade reads sent and not yet answered, of any kind.
  const tradesPending = useRef(0);

  const filterKey = (state: TradeFilterState, list: readonly AccountAlias[]) =>
    JSON.stringify([toClipFilter(state, list), state.sortKey, state.sortDir]);

  /** Sends a trade read; undefined when none was sent, else a promise settled once it is handled. */
  const readTrades = useCallback((kind: TradesRead): Promise<void> | undefined => {
    const { filter: state, aliases: list, aliasesAnswered: answered } = latest.current;
    // The account mapping needs the aliases.
    if (state.accountTags.length > 0 && !answered) return undefined;
    const seq = ++readSeq.current;
    const key = filterKey(state, list);
    const isCurrent = () => filterKey(latest.current.filter, latest.current.aliases) === key;
    tradesPending.current++;
    return bridge.listTrades(toClipFilter(state, list), state.sortKey, state.sortDir).then(
      (answer) => {
        tradesPending.current--;
        if (gone.current || !isCurrent()) return;
        if (seq > appliedSeq.current) {
          appliedSeq.current = seq;
          if (answerChanged(rowsText, answer)) setRows(answer);
        }
        if (kind === "load" || kind === "refresh") setFailed(false);
        if (kind === "load") setLoaded(true);
      },
      (e: unknown) => {
        tradesPending.current--;
        console.error(READ_FAILURE[kind], e);
        if (gone.current || kind !== "load" || !isCurrent() || seq < appliedSeq.current) return;
        setFailed(true);
        setLoaded(true);
      },
    );
  }, [setRows]);

  // The accounts the selected account tags stand for, "" while the aliases are not known yet:
  // other changes of the aliases leave the list as it is.
  const tagAccounts =
    filter.accountTags.length === 0
      ? null
      : aliasesAnswered
        ? JSON.stringify(accountsForTags(filter.accountTags, aliases))
        : "";

  // The filtered load: on showing, and on every change of filter, retry or tagged accounts.
  useEffect(() => {
    readTrades("load");
  }, [readTrades, filter, retry, tagAccounts]);

  // The core answers one call at a time: a refresh read sent again while its last one is still
  // unanswered (a busy journal, a long list) would queue behind it without bound and hold up
  // every other command. So each read waits for its own answer; the others go on refreshing.
  const unanswered = useRef(new Set<RefreshRead>());
  const sendOnce = useCallback((read: RefreshRead, send: () => Promise<void> | undefined) => {
    if (unanswered.current.has(read)) return;
    const sent = send();
    if (!sent) return;
    unanswered.current.add(read);
    void sent.finally(() => unanswered.current.delete(read));
  }, []);

  const refresh = useCallback(() => {
    // A trade read still unanswered (the load on showing, one for a new filter, the last
    // refresh) brings the rows as they are; a long list is not asked for twice.
    if (tradesPending.current === 0) readTrades("refresh");
    // A read whose answer text is unchanged commits nothing.
    const keep = <T,>(read: RefreshRead, call: () => Promise<T>, text: AnswerText, set: (v: T) => void, name: string) =>
      sendOnce(read, () =>
        call().then(
          (answer) => {
            if (!gone.current && answerChanged(text, answer)) set(answer);
          },
          (e: unknown) => console.error(`${name} failed:`, e),
        ),
      );
    keep("positions", () => bridge.listOpenPositions(), positionsText, setPositions, "listOpenPositions");
    keep("tags", () => bridge.listTags(), tagsText, setTags, "listTags");
    keep("accounts", () => bridge.listAccounts(), accountsText, setAccounts, "listAccounts");
    sendOnce("aliases", () =>
      bridge.listAccountAliases().then(
        (answer) => {
          if (gone.current) return;
          if (answerChanged(aliasesText, answer)) setAliases(answer);
          setAliasesAnswered(true);
        },
        (e: unknown) => console.error("listAccountAliases failed:", e),
      ),
    );
  }, [readTrades, sendOnce]);

  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, REFRESH_MS);
    const subs = new Subscriptions();
    subs.listen("clip-added", refresh, "listen clip-added failed:");
    return () => {
      clearInterval(timer);
      subs.end();
    };
  }, [refresh]);

  useEffect(() => {
    bridge.getSettings().then(
      (s) => {
        if (!gone.current) setBadge(s.show_new_trade_badge);
      },
      (e: unknown) => console.error("getSettings failed:", e),
    );
  }, []);

  // The clock runs only while an open position is listed.
  const hasPositions = positions.length > 0;
  useEffect(() => {
    if (!hasPositions) return;
    // The clock stood still while nothing was open: positions listed now are aged from now, in
    // this render's commit rather than a tick later.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, [hasPositions]);

  useEffect(() => {
    onRows(rows);
  }, [rows, onRows]);

  const dispatch = useCallback((action: FilterAction) => dispatchFilter(action), []);

  const reloadTags = useCallback(() => {
    bridge.listTags().then(
      (answer) => {
        if (!gone.current && answerChanged(tagsText, answer)) setTags(answer);
      },
      (e: unknown) => console.error("listTags failed:", e),
    );
  }, []);

  const changeTags = useCallback(
    (trade: TradeSummary, next: Tag[]) => {
      rowsText.current = undefined;
      setRows((list) => list.map((r) => (r.id === trade.id ? { ...r, tags: next } : r)));
      bridge.setTradeTags(trade.id, next.map((t) => t.id)).then(
        () => {
          bridge.listTags().then(
            (answer) => {
              if (!gone.current && answerChanged(tagsText, answer)) setTags(answer);
            },
            (e: unknown) => console.error("listTags refresh failed:", e),
          );
        },
        (e: unknown) => {
          console.error("setTradeTags failed:", e);
          if (gone.current) return;
          readTrades("post-tag");
          toast.show(`Tags failed — ${String(e)}`, "error", LONG_TOAST_MS);
        },
      );
    },
    [readTrades, setRows, toast],
  );

  const toggleSelected = useCallback((id: string) => {
    setSelection((sel) => {
      const next = new Set(sel);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const startSelection = useCallback((id: string) => setSelection(new Set([id])), []);

  const deleteSelected = () => {
    setConfirmDelete(false);
    const ids = [...selection];
    if (ids.length === 0) return;
    bridge.deleteClips(ids).then(
      (result) => {
        if (gone.current) return;
        if (result.failed === 0) {
          const removed = new Set(ids);
          rowsText.current = undefined;
          setRows((list) => list.filter((r) => !removed.has(r.id)));
          toast.show(`${plural(result.deleted, "trade")} deleted`, "success");
        } else {
          readTrades("post-bulk-delete");
          toast.show(`Deleted ${result.deleted} — ${result.failed} failed`, "error", LONG_TOAST_MS);
        }
        setSelection(new Set());
      },
      (e: unknown) => {
        console.error("deleteClips failed:", e);
        if (gone.current) return;
        readTrades("post-bulk-delete");
        toast.show(`Bulk delete failed — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };

  const exportCsv = async () => {
    try {
      const dest = await shell.saveDialog({
        defaultPath: csvFileName(),
        filters: [{ name: "CSV", extensions: ["csv"] }],
      });
      if (dest === null) return;
      const { filter: state, aliases: list } = latest.current;
      const written = await bridge.exportTradesCsv(toClipFilter(state, list), dest);
      if (!gone.current) toast.show(`Exported ${plural(written, "trade")}`, "info");
    } catch (e) {
      if (!gone.current) toast.show(`Export failed: ${String(e)}`, "error", LONG_TOAST_MS);
    }
  };

  const flatten = (p: OpenPosition) => {
    setFlattening(null);
    bridge
      .flattenPosition(p.instrument, p.account)
      .then(() => bridge.listOpenPositions())
      .then(
        (answer) => {
          if (!gone.current && answerChanged(positionsText, answer)) setPositions(answer);
        },
        (e: unknown) => console.error("flattenPosition failed:", e),
      );
  };

  const stats = useMemo(() => tradeStats(rows), [rows]);
  // Until a filtered load answers, or while it failed, the rows are not the filter's trades:
  // no figures rather than zeros that read as an empty journal.
  const listRead = loaded && !failed;
  const active = isFilterActive(filter);
  const selState = selectionState(selection, rows.length);

  let body;
  if (!loaded) {
    body = null;
  } else if (failed) {
    body = (
      <div className="lib-empty lib-empty--error" role="alert">
        <h2 className="lib-empty-title">Couldn't load your trades</h2>
        <p className="lib-empty-hint">The library didn't answer. Your trades are still on disk — try again.</p>
        <button type="button" className="btn" onClick={() => setRetry((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  } else if (rows.length === 0 && positions.length === 0) {
    body = active ? (
      <div className="lib-empty">
        <h2 className="lib-empty-title">No trades match</h2>
        <p className="lib-empty-hint">Nothing fits the current filters. Try widening them.</p>
        <button type="button" className="btn" onClick={() => dispatch({ type: "reset" })}>
          Clear filters
        </button>
      </div>
    ) : (
      <div className="lib-empty">
        <h2 className="lib-empty-title">No trades yet</h2>
        <p className="lib-empty-hint">
          Start a recording and your closed trades will appear here automatically — each one clipped and ready to
          review.
        </p>
        <button
          type="button"
          className="btn btn--primary"
          disabled={recordingActive}
          title={recordingActive ? "Recording in progress" : undefined}
          onClick={() => onNavigate("record")}
        >
          Start recording
        </button>
      </div>
    );
  } else {
    body = (
      <TradeTable
        filter={filter}
        rows={rows}
        positions={positions}
        tags={tags}
        badge={badge}
        now={now}
        selection={selection}
        selState={selState}
        accountLabel={display.ready ? display.label : null}
        onSort={(key) => dispatch({ type: "toggleSort", value: key })}
        onOpen={onOpenTrade}
        onTagsChange={changeTags}
        onTagLibraryChange={reloadTags}
        onToggleSelected={toggleSelected}
        onStartSelection={startSelection}
        onSelectAll={() => setSelection(selState === "all" ? new Set() : new Set(rows.map((r) => r.id)))}
        onFlatten={setFlattening}
      />
    );
  }

  return (
    <div className="lib-list">
      <div className="lib-stats">
        <div className="lib-stat">
          <div className="lib-stat-label">Net points</div>
          <div className="lib-stat-value">{listRead ? <PointsValue points={stats.net} /> : "—"}</div>
          <div className="lib-stat-sub">
            {!listRead || stats.count === 0 ? (
              "—"
            ) : (
              <>
                <PointsValue points={stats.average} /> avg / trade
              </>
            )}
          </div>
        </div>
        <div className="lib-stat">
          <div className="lib-stat-label">Trades</div>
          <div className="lib-stat-value mono">{listRead ? stats.count : "—"}</div>
          <div className="lib-stat-sub">{active ? "filtered" : "all time"}</div>
        </div>
        <div className="lib-stat">
          <div className="lib-stat-label">Win rate</div>
          <div className="lib-stat-value mono">{!listRead || stats.winRate === null ? "—" : `${stats.winRate}%`}</div>
          <div className="lib-stat-sub mono">
            {listRead ? (
              <>
                <span className="pnl--pos">{stats.wins}W</span> · <span className="pnl--neg">{stats.losses}L</span>
              </>
            ) : (
              "—"
            )}
          </div>
        </div>
      </div>

      <FilterBar
        state={filter}
        dispatch={dispatch}
        accounts={accounts}
        aliases={aliases}
        tags={tags}
        rows={rows}
        showUnwatched={badge}
        accountLabel={display.label}
        moreOpen={moreOpen}
        onToggleMore={() => setMoreOpen((o) => !o)}
      >
        <button type="button" className="btn btn--small" disabled={rows.length === 0} onClick={exportCsv}>
          Export CSV
        </button>
      </FilterBar>
      {moreOpen && <MoreFilters state={filter} dispatch={dispatch} />}

      {selection.size > 0 && (
        <div className="lib-selbar" role="region" aria-label="Selected trades">
          <span className="mono">{selection.size} selected</span>
          <button type="button" className="btn btn--quiet btn--small" onClick={() => setSelection(new Set())}>
            Clear
          </button>
          <button
            type="button"
            className="btn btn--danger btn--small"
            aria-label="Delete selected trades"
            onClick={() => setConfirmDelete(true)}
          >
            Delete
          </button>
        </div>
      )}

      {body}

      {confirmDelete && (
        <ConfirmModal
          title={`Delete ${plural(selection.size, "trade")}?`}
          body={
            <p>
              This permanently removes the recorded clips for{" "}
              {selection.size === 1 ? "this trade" : `these ${selection.size} trades`}. Your raw footage is untouched,
              but the clips can't be recovered.
            </p>
          }
          confirmLabel={`Delete ${selection.size}`}
          cancelLabel="Cancel"
          confirmTone="danger"
          onConfirm={deleteSelected}
          onCancel={() => setConfirmDelete(false)}
        />
      )}
      {flattening && (
        <ConfirmModal
          title={`Force ${instrumentRoot(flattening.instrument)} flat?`}
          body={
            <p>Velto will treat this open position as closed. Use this only when your trading platform shows you flat.</p>
          }
          confirmLabel="Flatten"
          cancelLabel="Cancel"
          confirmTone="danger"
          onConfirm={() => flatten(flattening)}
          onCancel={() => setFlattening(null)}
        />
      )}
    </div>
  );
}
