import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import { Subscriptions } from "../../bridge/subscriptions";
import type { AccountAlias, OpenPosition, TradeSummary } from "../../bridge/types";
import { answerChanged } from "../../shared/answers";
import { usePageMemory } from "../../shared/pageMemory";
import { localDayBound, tradeFilter } from "../filter/filterState";
import { SummaryCalendar } from "./SummaryCalendar";
import { SymbolScorecard, TimeOfDayPanel } from "./SummaryPanels";
import {
  type CalendarScope,
  type StatsPeriod,
  bucketByDay,
  bucketBySession,
  bucketByWeekday,
  countOpenPositions,
  moveScope,
  periodFirstDay,
  recordedCount,
  scopeDays,
  scorecardBySymbol,
  summaryClipFilter,
  todayText,
} from "./summaryCompute";
import { calendarScope, libraryMode, statsPeriod, symbolScope } from "./summaryMemory";

export const SUMMARY_POLL_MS = 4000;

export const PERIOD_LABELS: Record<StatsPeriod, string> = {
  "30d": "Last 30 days",
  "90d": "Last 90 days",
  month: "This month",
  all: "All time",
};

/** Sets the remembered filter to one local day and opens the trade list on it. */
export function drillIntoDay(day: string, scope: string | null): void {
  const state = tradeFilter.get();
  tradeFilter.set({
    ...state,
    since: localDayBound(day, "start"),
    until: localDayBound(day, "end"),
    outcome: null,
    minPoints: null,
    maxPoints: null,
    minDuration: null,
    maxDuration: null,
    unwatched: false,
    instrument: scope ?? state.instrument,
  });
  libraryMode.set("trades");
}

/** How the trader has been trading, computed in the page from two trade lists. */
export function SummaryView() {
  // The trade filter as it stood when the summary opened.
  const [snapshot] = useState(() => tradeFilter.get());
  const stored = usePageMemory(calendarScope);
  const period = usePageMemory(statsPeriod);
  const scoped = usePageMemory(symbolScope);
  const today = todayText();
  const scope: CalendarScope = stored ?? { mode: "month", anchor: today };

  const [aliases, setAliases] = useState<AccountAlias[]>([]);
  const [aliasesAnswered, setAliasesAnswered] = useState(false);
  const [calendarRows, setCalendarRows] = useState<TradeSummary[]>([]);
  const [periodRows, setPeriodRows] = useState<TradeSummary[]>([]);
  const [openCount, setOpenCount] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  const [poll, setPoll] = useState(0);

  const calendarText = useRef<string | undefined>(undefined);
  const periodText = useRef<string | undefined>(undefined);
  const fetchSeq = useRef(0);
  const loadedOnce = useRef(false);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  useEffect(() => {
    bridge
      .listAccountAliases()
      .then(
        (list) => {
          if (!gone.current) setAliases(list);
        },
        (e: unknown) => console.error("listAccountAliases failed:", e),
      )
      .finally(() => {
        if (!gone.current) setAliasesAnswered(true);
      });
  }, []);

  const tick = useCallback(() => setPoll((n) => n + 1), []);
  useEffect(() => {
    const timer = setInterval(tick, SUMMARY_POLL_MS);
    const subs = new Subscriptions();
    subs.listen("clip-added", tick, "listen clip-added failed:");
    return () => {
      clearInterval(timer);
      subs.end();
    };
  }, [tick]);

  const { mode, anchor } = scope;
  useEffect(() => {
    if (snapshot.accountTags.length > 0 && !aliasesAnswered) return;
    // Answers of a fetch whose inputs have changed since are dropped.
    const seq = ++fetchSeq.current;
    const beforeFirstTick = poll === 0;
    const days = scopeDays({ mode, anchor });
    const calendar = bridge.listTrades(
      summaryClipFilter(snapshot, aliases, days[0] ?? null, days[days.length - 1] ?? null, scoped),
      "time",
      "asc",
    );
    const inPeriod = bridge.listTrades(
      summaryClipFilter(snapshot, aliases, periodFirstDay(period, todayText()), null, scoped),
      "time",
      "asc",
    );
    const open = bridge.listOpenPositions().catch(() => [] as OpenPosition[]);
    Promise.all([calendar, inPeriod, open]).then(
      ([c, p, o]) => {
        if (gone.current || seq !== fetchSeq.current) return;
        if (answerChanged(calendarText, c)) setCalendarRows(c);
        if (answerChanged(periodText, p)) setPeriodRows(p);
        setOpenCount(countOpenPositions(o, snapshot, aliases, scoped));
        loadedOnce.current = true;
        setLoaded(true);
        setFailed(false);
      },
      (e: unknown) => {
        console.error("summary fetch failed:", e);
        if (gone.current || !beforeFirstTick) return;
        // A busy journal fails a read only after its timeout, when newer fetches have started;
        // while nothing has loaded, the box is still the only answer to show.
        if (seq === fetchSeq.current || !loadedOnce.current) setFailed(true);
      },
    );
  }, [snapshot, mode, anchor, period, scoped, aliases, aliasesAnswered, retry, poll]);

  const dayBuckets = useMemo(() => bucketByDay(calendarRows), [calendarRows]);
  const sessions = useMemo(() => bucketBySession(periodRows), [periodRows]);
  const weekdays = useMemo(() => bucketByWeekday(periodRows), [periodRows]);
  const scorecard = useMemo(() => scorecardBySymbol(periodRows), [periodRows]);
  const recorded = useMemo(() => recordedCount(periodRows), [periodRows]);

  if (failed) {
    return (
      <div className="summary summary--error" role="alert">
        <p>Couldn't load the summary.</p>
        <button
          type="button"
          className="btn"
          onClick={() => {
            setFailed(false);
            setRetry((n) => n + 1);
          }}
        >
          Retry
        </button>
      </div>
    );
  }
  if (!loaded) return <div className="summary" />;

  const label = PERIOD_LABELS[period];
  return (
    <div className="summary">
      <SummaryCalendar
        scope={scope}
        today={today}
        days={dayBuckets}
        openCount={openCount}
        recordedCount={recorded}
        onScope={calendarScope.set}
        onMove={(n) => calendarScope.set(moveScope(scope, n))}
        onDrill={(day) => drillIntoDay(day, scoped)}
      />
      <div className="sum-stats-head">
        <label className="sum-period">
          Stats period:
          <select
            className="lib-filter-select"
            aria-label="Stats period"
            value={period}
            onChange={(e) => statsPeriod.set(e.target.value as StatsPeriod)}
          >
            {(Object.keys(PERIOD_LABELS) as StatsPeriod[]).map((p) => (
              <option key={p} value={p}>
                {PERIOD_LABELS[p]}
              </option>
            ))}
          </select>
        </label>
        {scoped !== null && (
          <button
            type="button"
            className="sum-scope-chip"
            aria-label={`Clear symbol scope ${scoped}`}
            onClick={() => symbolScope.set(null)}
          >
            Scoped to {scoped} ✕
          </button>
        )}
      </div>
      {recorded === 0 ? (
        <p className="sum-empty">No recorded trades in this period.</p>
      ) : (
        <>
          <TimeOfDayPanel
            periodLabel={label}
            sessions={sessions}
            weekdays={weekdays}
            pointColumns={scoped !== null || snapshot.instrument !== null}
          />
          <SymbolScorecard periodLabel={label} rows={scorecard} scope={scoped} onScope={symbolScope.set} />
        </>
      )}
    </div>
  );
}
