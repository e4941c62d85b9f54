import { type ReactNode, useState } from "react";
import type { AccountAlias, Tag, TradeSummary } from "../../bridge/types";
import { listedRoots } from "../list/tradeListModel";
import { DateRangePicker } from "./DateRangePicker";
import {
  type FilterAction,
  type TradeFilterState,
  instrumentRoot,
  isFilterActive,
  numericBoundCount,
  parseBound,
} from "./filterState";

export interface FilterBarProps {
  state: TradeFilterState;
  dispatch: (action: FilterAction) => void;
  accounts: readonly string[];
  aliases: readonly AccountAlias[];
  tags: readonly Tag[];
  rows: readonly TradeSummary[];
  showUnwatched: boolean;
  accountLabel: (account: string) => string;
  moreOpen: boolean;
  onToggleMore: () => void;
  /** Closes the row (the list's Export CSV button). */
  children?: ReactNode;
}

const unique = (items: readonly string[]) => [...new Set(items)];

/** Known account tags: every alias tag once (case ignored, first form kept) plus selected ones, sorted. */
export function knownAccountTags(aliases: readonly AccountAlias[], selected: readonly string[]): string[] {
  const seen = new Set<string>();
  const known: string[] = [];
  for (const alias of aliases) {
    for (const t of alias.tags ?? []) {
      const key = t.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      known.push(t);
    }
  }
  for (const t of selected) if (!known.includes(t)) known.push(t);
  return known.sort((a, b) => a.localeCompare(b));
}

/** The filter bar above the trade list, left to right as the list draws it. */
export function FilterBar({
  state,
  dispatch,
  accounts,
  aliases,
  tags,
  rows,
  showUnwatched,
  accountLabel,
  moreOpen,
  onToggleMore,
  children,
}: FilterBarProps) {
  const accountChoices = unique([...(state.account !== null ? [state.account] : []), ...accounts]);
  const knownTags = knownAccountTags(aliases, state.accountTags);
  const unselectedTags = knownTags.filter((t) => !state.accountTags.includes(t));
  const roots = unique([
    ...(state.instrument !== null ? [state.instrument] : []),
    ...listedRoots(rows, instrumentRoot),
  ]);
  const bounds = numericBoundCount(state);

  return (
    <div className="lib-filters">
      <select
        className="lib-filter-select"
        aria-label="Filter by account"
        value={state.account ?? ""}
        onChange={(e) => dispatch({ type: "setAccount", value: e.target.value === "" ? null : e.target.value })}
      >
        <option value="">All accounts</option>
        {accountChoices.map((a) => (
          <option key={a} value={a}>
            {accountLabel(a)}
          </option>
        ))}
      </select>

      {knownTags.length > 0 && (
        <div className="lib-acct-tags">
          {state.accountTags.map((t) => (
            <span key={t} className="lib-acct-tag">
              {t}
              <button
                type="button"
                className="lib-acct-tag-x"
                aria-label={`Remove account tag filter ${t}`}
                onClick={() => dispatch({ type: "setAccountTags", value: state.accountTags.filter((x) => x !== t) })}
              >
                ×
              </button>
            </span>
          ))}
          {unselectedTags.length > 0 && (
            <select
              className="lib-filter-select"
              aria-label="Filter by account tag"
              value=""
              onChange={(e) => {
                if (e.target.value !== "")
                  dispatch({ type: "setAccountTags", value: [...state.accountTags, e.target.value] });
              }}
            >
              <option value="">Account tags…</option>
              {unselectedTags.map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
          )}
        </div>
      )}

      <select
        className="lib-filter-select"
        aria-label="Filter by instrument"
        value={state.instrument ?? ""}
        onChange={(e) => dispatch({ type: "setInstrument", value: e.target.value === "" ? null : e.target.value })}
      >
        <option value="">All instruments</option>
        {roots.map((r) => (
          <option key={r} value={r}>
            {r}
          </option>
        ))}
      </select>

      <select
        className="lib-filter-select"
        aria-label="Filter by direction"
        value={state.direction ?? ""}
        onChange={(e) =>
          dispatch({ type: "setDirection", value: e.target.value === "" ? null : (e.target.value as "long" | "short") })
        }
      >
        <option value="">Long &amp; short</option>
        <option value="long">Long</option>
        <option value="short">Short</option>
      </select>

      <select
        className="lib-filter-select"
        aria-label="Filter by outcome"
        value={state.outcome ?? ""}
        onChange={(e) =>
          dispatch({ type: "setOutcome", value: e.target.value === "" ? null : (e.target.value as "win" | "loss") })
        }
      >
        <option value="">Win &amp; loss</option>
        <option value="win">Wins</option>
        <option value="loss">Losses</option>
      </select>

      <select
        className="lib-filter-select"
        aria-label="Filter by tag"
        value={state.tag_id ?? ""}
        onChange={(e) => dispatch({ type: "setTagId", value: e.target.value === "" ? null : e.target.value })}
      >
        <option value="">All tags</option>
        {tags.map((t) => (
          <option key={t.id} value={t.id}>
            {t.name}
          </option>
        ))}
      </select>

      {showUnwatched && (
        <label className="check lib-unwatched">
          <input
            type="checkbox"
            aria-label="Show unwatched trades only"
            checked={state.unwatched}
            onChange={(e) => dispatch({ type: "setUnwatched", value: e.target.checked })}
          />
          Unwatched only
        </label>
      )}

      <DateRangePicker
        since={state.since}
        until={state.until}
        onChange={(since, until) => {
          dispatch({ type: "setSince", value: since });
          dispatch({ type: "setUntil", value: until });
        }}
      />

      <button type="button" className="btn btn--small" aria-expanded={moreOpen} onClick={onToggleMore}>
        More filters{bounds > 0 ? ` (${bounds})` : ""}
      </button>

      {isFilterActive(state) && (
        <button type="button" className="btn btn--quiet btn--small" onClick={() => dispatch({ type: "reset" })}>
          Clear filters
        </button>
      )}

      <div className="lib-filters-end">{children}</div>
    </div>
  );
}

interface BoundFieldProps {
  label: string;
  placeholder: string;
  value: number | null;
  whole: boolean;
  onChange: (value: number | null) => void;
}

/** A number field over one bound: what is typed is kept while it reads as that bound. */
function BoundField({ label, placeholder, value, whole, onChange }: BoundFieldProps) {
  const shown = value === null ? "" : String(value);
  const [text, setText] = useState(shown);
  const [seen, setSeen] = useState(value);
  // A bound changed from elsewhere (Clear filters, a drill-down) replaces the typed text.
  if (seen !== value) {
    setSeen(value);
    if (parseBound(text, whole) !== value) setText(shown);
  }
  return (
    <input
      type="number"
      className="lib-bound"
      aria-label={label}
      placeholder={placeholder}
      step={whole ? 1 : "any"}
      min={whole ? 0 : undefined}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(parseBound(e.target.value, whole));
      }}
      onBlur={() => setText(shown)}
    />
  );
}

export function MoreFilters({ state, dispatch }: { state: TradeFilterState; dispatch: (a: FilterAction) => void }) {
  return (
    <div className="lib-more">
      <span className="lib-more-group">
        <span className="lib-more-label">Points</span>
        <BoundField
          label="Min points"
          placeholder="min"
          value={state.minPoints}
          whole={false}
          onChange={(v) => dispatch({ type: "setMinPoints", value: v })}
        />
        <span aria-hidden="true">–</span>
        <BoundField
          label="Max points"
          placeholder="max"
          value={state.maxPoints}
          whole={false}
          onChange={(v) => dispatch({ type: "setMaxPoints", value: v })}
        />
      </span>
      <span className="lib-more-group">
        <span className="lib-more-label">Duration (s)</span>
        <BoundField
          label="Min duration seconds"
          placeholder="min"
          value={state.minDuration}
          whole
          onChange={(v) => dispatch({ type: "setMinDuration", value: v })}
        />
        <span aria-hidden="true">–</span>
        <BoundField
          label="Max duration seconds"
          placeholder="max"
          value={state.maxDuration}
          whole
          onChange={(v) => dispatch({ type: "setMaxDuration", value: v })}
        />
      </span>
    </div>
  );
}
