// The trade list's table: open positions first, then the trades, windowed.

import { type FocusEvent, type KeyboardEvent, type ReactNode, memo, useCallback, useEffect, useRef, useState } from "react";
import { type Range, defaultRangeExtractor, useVirtualizer } from "@tanstack/react-virtual";
import type { OpenPosition, SortKey, Tag, TradeSummary } from "../../bridge/types";
import { DirectionBadge } from "../../shared/DirectionBadge";
import { PointsValue } from "../../shared/PointsValue";
import { TrashIcon } from "../../shared/icons";
import { formatDuration, formatShortDate, formatTimeOfDay } from "../../shared/formats";
import { type TradeFilterState, instrumentRoot } from "../filter/filterState";
import { TagPicker } from "../tags/TagPicker";
import { type SelectionState, clipStatusInfo, isStale, positionAge } from "./tradeListModel";

const ROW_HEIGHT = 44;

const SORTABLE: { key: SortKey; label: string; align?: "right" }[] = [
  { key: "time", label: "Time" },
  { key: "instrument", label: "Inst" },
];

const SORTABLE_AFTER_ACCOUNT: { key: SortKey; label: string; align?: "right" }[] = [
  { key: "direction", label: "Dir" },
  { key: "pnl_points", label: "Pts", align: "right" },
  { key: "size_peak", label: "Size", align: "right" },
  { key: "duration", label: "Dur", align: "right" },
];

export interface TradeTableProps {
  filter: TradeFilterState;
  rows: TradeSummary[];
  positions: OpenPosition[];
  tags: Tag[];
  badge: boolean;
  now: number;
  selection: ReadonlySet<string>;
  selState: SelectionState;
  /** Null until the account display data are ready. */
  accountLabel: ((account: string) => string) | null;
  onSort: (key: SortKey) => void;
  onOpen: (trade: TradeSummary) => void;
  onTagsChange: (trade: TradeSummary, tags: Tag[]) => void;
  onTagLibraryChange: () => void;
  onToggleSelected: (id: string) => void;
  onStartSelection: (id: string) => void;
  onSelectAll: () => void;
  onFlatten: (p: OpenPosition) => void;
}

function SortHeader({
  filter,
  sortKey,
  label,
  align,
  onSort,
}: {
  filter: TradeFilterState;
  sortKey: SortKey;
  label: string;
  align?: "right";
  onSort: (key: SortKey) => void;
}) {
  const current = filter.sortKey === sortKey;
  const sort = current ? (filter.sortDir === "asc" ? "ascending" : "descending") : "none";
  return (
    <th aria-sort={sort} className={align === "right" ? "num" : undefined}>
      <button type="button" className="lib-sort" onClick={() => onSort(sortKey)}>
        {label}
        {current && (
          <span className="lib-caret" aria-hidden="true">
            {filter.sortDir === "asc" ? "▲" : "▼"}
          </span>
        )}
      </button>
    </th>
  );
}

function HeaderBox({ state, onToggle }: { state: SelectionState; onToggle: () => void }) {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === "some";
  }, [state]);
  return (
    <input ref={box} type="checkbox" aria-label="Select all trades" checked={state === "all"} onChange={onToggle} />
  );
}

// The columns' widths, fixed: with widths taken from the rows in view, each scroll that brings
// in a longer note or account label moved every column after it.
function Columns() {
  return (
    <colgroup>
      <col className="lib-col-time" />
      <col className="lib-col-inst" />
      <col className="lib-col-account" />
      <col className="lib-col-dir" />
      <col className="lib-col-pts" />
      <col className="lib-col-size" />
      <col className="lib-col-dur" />
      <col className="lib-col-actions" />
    </colgroup>
  );
}

function Spacer({ height }: { height: number }) {
  return (
    <tr className="lib-spacer" aria-hidden="true" style={{ height }}>
      <td colSpan={8} />
    </tr>
  );
}

/** The table, windowed: only the rows near the view are in the document, between spacers. */
export function TradeTable(props: TradeTableProps) {
  const { filter, rows, positions, selection, selState, onSort } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const total = positions.length + rows.length;
  // The row holding the keyboard focus stays in the document when it is scrolled away, so the
  // focus is not dropped to the page and Tab goes on from it.
  const [focused, setFocused] = useState<number | null>(null);
  const focusedInRange = focused !== null && focused < total ? focused : null;
  const rangeExtractor = useCallback(
    (range: Range) => {
      const list = defaultRangeExtractor(range);
      if (focusedInRange === null || list.includes(focusedInRange)) return list;
      return [...list, focusedInRange].sort((a, b) => a - b);
    },
    [focusedInRange],
  );
  // eslint-disable-next-line react-hooks/incompatible-library -- windowing reads the scroll position each render
  const virtualizer = useVirtualizer({
    count: total,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
    rangeExtractor,
  });
  const items = virtualizer.getVirtualItems();
  const selecting = selection.size > 0;

  const onFocus = (e: FocusEvent<HTMLTableSectionElement>) => {
    const row = (e.target as HTMLElement).closest("tr[data-index]");
    if (row) setFocused(Number(row.getAttribute("data-index")));
  };
  const onBlur = (e: FocusEvent<HTMLTableSectionElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
  };

  const body: ReactNode[] = [];
  let end = 0;
  for (const item of items) {
    if (item.start > end) body.push(<Spacer key={end === 0 ? "top" : `gap:${item.index}`} height={item.start - end} />);
    end = item.end;
    const index = item.index;
    if (index < positions.length) {
      const p = positions[index] as OpenPosition;
      body.push(
        <PositionRow
          key={`pos:${p.instrument}\u0000${p.account}`}
          position={p}
          index={index}
          now={props.now}
          accountLabel={props.accountLabel}
          onFlatten={props.onFlatten}
        />,
      );
      continue;
    }
    const t = rows[index - positions.length] as TradeSummary;
    body.push(
      <TradeRow
        key={t.id}
        trade={t}
        index={index}
        tagLibrary={props.tags}
        badge={props.badge}
        selecting={selecting}
        selected={selection.has(t.id)}
        accountLabel={props.accountLabel}
        onOpen={props.onOpen}
        onTagsChange={props.onTagsChange}
        onTagLibraryChange={props.onTagLibraryChange}
        onToggleSelected={props.onToggleSelected}
        onStartSelection={props.onStartSelection}
      />,
    );
  }
  const bottom = virtualizer.getTotalSize() - end;
  if (bottom > 0) body.push(<Spacer key="end" height={bottom} />);

  return (
    <div ref={scroller} className="lib-table-wrap">
      <table className="lib-table" aria-rowcount={total + 1}>
        <Columns />
        <thead>
          <tr aria-rowindex={1}>
            {SORTABLE.map((c) => (
              <SortHeader key={c.key} filter={filter} sortKey={c.key} label={c.label} onSort={onSort} />
            ))}
            <th>Account</th>
            {SORTABLE_AFTER_ACCOUNT.map((c) => (
              <SortHeader key={c.key} filter={filter} sortKey={c.key} label={c.label} align={c.align} onSort={onSort} />
            ))}
            {selecting ? (
              <th className="lib-actions">
                <HeaderBox state={selState} onToggle={props.onSelectAll} />
              </th>
            ) : (
              <th className="lib-actions" aria-label="Actions" />
            )}
          </tr>
        </thead>
        <tbody onFocus={onFocus} onBlur={onBlur}>
          {body}
        </tbody>
      </table>
    </div>
  );
}

const when = (instant: string) => `${formatShortDate(instant)} · ${formatTimeOfDay(instant)}`;

function AccountCell({ account, label }: { account: string; label: ((account: string) => string) | null }) {
  const text = account === "TAG" ? "—" : label ? label(account) : "";
  // A label longer than the column is cut short; its whole text stays a hover away.
  return (
    <td className="lib-account" title={text === "" || text === "—" ? undefined : text}>
      {text}
    </td>
  );
}

interface PositionRowProps {
  position: OpenPosition;
  /** The row's place in the table body, from 0. */
  index: number;
  now: number;
  accountLabel: ((account: string) => string) | null;
  onFlatten: (p: OpenPosition) => void;
}

function PositionRow({ position: p, index, now, accountLabel, onFlatten }: PositionRowProps) {
  const root = instrumentRoot(p.instrument);
  const age = positionAge(p, now);
  const stale = isStale(age);
  return (
    <tr
      className="lib-row lib-row--live"
      data-index={index}
      aria-rowindex={index + 2}
      aria-label={`${stale ? "Possibly stale" : "Live"} ${root} ${p.direction} position, open ${formatDuration(age)}`}
    >
      <td className="mono">
        <span className="lib-live-dot" aria-hidden="true" />
        {when(p.entry_ts)}
      </td>
      <td>
        <div className="lib-inst">{root}</div>
      </td>
      <AccountCell account={p.account} label={accountLabel} />
      <td>
        <DirectionBadge dir={p.direction} />
      </td>
      <td className="num">
        {stale ? (
          <span className="lib-stale" title="Position open over 10 min — broker sidecar may be disconnected">
            stale?
          </span>
        ) : (
          <span className="lib-live">Live now</span>
        )}
      </td>
      <td className="num mono">{p.size}</td>
      <td className="num mono">{formatDuration(age)}</td>
      <td className="lib-actions">
        <button
          type="button"
          className="btn btn--small"
          aria-label={`Flatten ${root} position`}
          title="Force this position flat (manual phantom clear)"
          onClick={() => onFlatten(p)}
        >
          Flatten
        </button>
      </td>
    </tr>
  );
}

interface TradeRowProps {
  trade: TradeSummary;
  /** The row's place in the table body, from 0. */
  index: number;
  tagLibrary: Tag[];
  badge: boolean;
  selecting: boolean;
  selected: boolean;
  accountLabel: ((account: string) => string) | null;
  onOpen: (trade: TradeSummary) => void;
  onTagsChange: (trade: TradeSummary, tags: Tag[]) => void;
  onTagLibraryChange: () => void;
  onToggleSelected: (id: string) => void;
  onStartSelection: (id: string) => void;
}

// Memoised: a refresh that changes one row redraws only that row.
const TradeRow = memo(function TradeRow({
  trade: t,
  index,
  tagLibrary,
  badge,
  selecting,
  selected,
  accountLabel,
  onOpen,
  onTagsChange,
  onTagLibraryChange,
  onToggleSelected,
  onStartSelection,
}: TradeRowProps) {
  const info = clipStatusInfo(t.clip_status);
  const root = instrumentRoot(t.instrument);
  const time = formatTimeOfDay(t.entry_ts);
  const rowProps = info.openable
    ? {
        role: "button",
        tabIndex: 0,
        className: "lib-row lib-row--open",
        "aria-label": `Open ${root} ${t.direction} trade at ${time}`,
        onClick: () => onOpen(t),
        onKeyDown: (e: KeyboardEvent<HTMLTableRowElement>) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            onOpen(t);
          }
        },
      }
    : { className: "lib-row lib-row--noclip", "aria-label": `${root} ${t.direction} trade at ${time} — ${info.label}` };

  return (
    <tr data-index={index} aria-rowindex={index + 2} {...rowProps}>
      <td className="mono">{when(t.entry_ts)}</td>
      <td>
        <div className="lib-inst">
          <span className="lib-root">{root}</span>
          {badge && t.watched_at === null && <span className="lib-status lib-status--new">New</span>}
          {t.note !== null && t.note !== "" && (
            <span className="lib-note" title={t.note}>
              "{t.note}"
            </span>
          )}
          {info.label !== null && (
            <span className={`lib-status ${info.className ?? ""}`}>
              {t.clip_status === "pending" && <span className="lib-pulse" aria-hidden="true" />}
              {info.label}
            </span>
          )}
          <TagPicker
            compact
            tags={t.tags}
            library={tagLibrary}
            onTagsChange={(next) => onTagsChange(t, next)}
            onLibraryChange={onTagLibraryChange}
          />
        </div>
      </td>
      <AccountCell account={t.account} label={accountLabel} />
      <td>
        <DirectionBadge dir={t.direction} />
      </td>
      <td className="num">
        <PointsValue points={t.pnl_points} />
      </td>
      <td className="num mono">{t.size_peak}</td>
      <td className="num mono">{formatDuration(t.duration_secs)}</td>
      <td className="lib-actions" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
        {selecting ? (
          <input
            type="checkbox"
            aria-label={`Select ${root} trade at ${time}`}
            checked={selected}
            onChange={() => onToggleSelected(t.id)}
          />
        ) : (
          <button
            type="button"
            className="lib-trash"
            aria-label={`Delete ${root} trade`}
            title="Delete — opens multi-select so you can remove several at once"
            onClick={() => onStartSelection(t.id)}
          >
            <TrashIcon />
          </button>
        )}
      </td>
    </tr>
  );
});
