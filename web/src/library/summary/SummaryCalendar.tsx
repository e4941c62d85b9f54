import { type ReactNode, useState } from "react";
import { PointsValue } from "../../shared/PointsValue";
import { ChipList, monthTitle, noonOf, shortWeekday, tooltipDate, weekTitle } from "./summaryParts";
import {
  type CalendarScope,
  type DayBucket,
  MIN_SAMPLE,
  anecdoteNote,
  countText,
  dayTone,
  estimatedNote,
  mergeSymbolNets,
  scopeDays,
  winRateText,
} from "./summaryCompute";

export interface SummaryCalendarProps {
  scope: CalendarScope;
  today: string;
  days: ReadonlyMap<string, DayBucket>;
  openCount: number;
  recordedCount: number;
  onScope: (scope: CalendarScope) => void;
  onMove: (n: -1 | 1) => void;
  onDrill: (day: string) => void;
}

const HEADS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** Title and label of a day: lines joined by line breaks. */
export function dayTooltip(day: string, bucket: DayBucket | undefined, today: string): string {
  const lines: string[] = [];
  if (day === today) lines.push("Today (in progress) — closed trades only. Open positions aren't included until they close.");
  const date = tooltipDate(day);
  lines.push(bucket ? `${date} — ${countText(bucket.trades, "trade")} (by entry time)` : `${date} — no recorded trades`);
  const note = bucket ? estimatedNote(bucket.estimatedCount) : undefined;
  if (note) lines.push(note);
  lines.push("Captured trades only.");
  return lines.join("\n");
}

const isSaturday = (day: string) => noonOf(day).getDay() === 6;

function Dimmed({ decided, children }: { decided: number; children: ReactNode }) {
  const dim = decided < MIN_SAMPLE;
  return (
    <span className={dim ? "sum-stat--dim" : undefined} title={dim ? anecdoteNote(decided) : undefined}>
      {children}
    </span>
  );
}

/** The week or month of closed trades per day and symbol. */
export function SummaryCalendar({ scope, today, days, openCount, recordedCount, onScope, onMove, onDrill }: SummaryCalendarProps) {
  const [dismissed, setDismissed] = useState(false);
  const shown = scopeDays(scope);
  const first = shown[0] as string;
  const last = shown[shown.length - 1] as string;

  return (
    <section className="sum-cal" aria-label="Calendar">
      <div className="sum-cal-head">
        <button type="button" className="btn btn--quiet btn--small" aria-label="Previous period" onClick={() => onMove(-1)}>
          ‹
        </button>
        <button type="button" className="btn btn--small" onClick={() => onScope({ mode: scope.mode, anchor: today })}>
          Today
        </button>
        <button type="button" className="btn btn--quiet btn--small" aria-label="Next period" onClick={() => onMove(1)}>
          ›
        </button>
        <h2 className="sum-cal-title">{scope.mode === "month" ? monthTitle(first) : weekTitle(first, last)}</h2>
        <div className="sum-seg" role="tablist" aria-label="Calendar mode">
          {(["week", "month"] as const).map((mode) => (
            <button
              key={mode}
              type="button"
              role="tab"
              aria-selected={scope.mode === mode}
              className={`sum-seg-btn${scope.mode === mode ? " is-current" : ""}`}
              onClick={() => onScope({ mode, anchor: scope.anchor })}
            >
              {mode === "week" ? "Week" : "Month"}
            </button>
          ))}
        </div>
      </div>

      {recordedCount < MIN_SAMPLE && !dismissed && (
        <div className="sum-banner">
          <span>
            {countText(recordedCount, "recorded trade")} so far — your calendar fills in as you record more sessions.
          </span>
          <button type="button" className="btn btn--quiet btn--small" aria-label="Dismiss" onClick={() => setDismissed(true)}>
            ✕
          </button>
        </div>
      )}

      {scope.mode === "month" ? (
        <MonthGrid days={shown} buckets={days} today={today} openCount={openCount} onDrill={onDrill} />
      ) : (
        <WeekColumns days={shown} buckets={days} today={today} openCount={openCount} onDrill={onDrill} />
      )}
    </section>
  );
}

interface GridProps {
  days: string[];
  buckets: ReadonlyMap<string, DayBucket>;
  today: string;
  openCount: number;
  onDrill: (day: string) => void;
}

function MonthGrid({ days, buckets, today, openCount, onDrill }: GridProps) {
  const lead = noonOf(days[0] as string).getDay();
  const cells: (string | null)[] = [...Array<null>(lead).fill(null), ...days];
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (string | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  const month = mergeSymbolNets(days.map((d) => buckets.get(d)));

  return (
    <>
      <div className="sum-month" role="grid">
        <div className="sum-row" role="row">
          {HEADS.map((h) => (
            <span key={h} role="columnheader" className={`sum-head${h === "Sat" ? " sum-head--sat" : ""}`}>
              {h}
            </span>
          ))}
          <span role="columnheader" className="sum-head">
            Week
          </span>
        </div>
        {weeks.map((week, w) => {
          const total = mergeSymbolNets(week.map((d) => (d === null ? undefined : buckets.get(d))));
          return (
            <div key={w} className="sum-row" role="row">
              {week.map((day, i) =>
                day === null ? (
                  <span key={`v${i}`} role="gridcell" className="sum-day sum-day--void" aria-hidden="true" />
                ) : (
                  <span key={day} role="gridcell" className="sum-cell">
                    <DayCell day={day} bucket={buckets.get(day)} today={today} openCount={openCount} onDrill={onDrill} />
                  </span>
                ),
              )}
              <span role="gridcell" className="sum-subtotal">
                {total.trades > 0 && (
                  <>
                    <span className="sum-count">{countText(total.trades, "trade")}</span>
                    <ChipList nets={total.bySymbol} />
                  </>
                )}
              </span>
            </div>
          );
        })}
      </div>
      {month.trades > 0 && (
        <div className="sum-month-foot">
          {month.bySymbol.map((s) => {
            const decided = s.wins + s.losses;
            return (
              <span key={s.symbol} className="sum-foot-sym">
                <span className="sum-chip-sym">{s.symbol}</span>
                <PointsValue points={s.netPoints} title={estimatedNote(s.estimated)} />
                <span>{countText(s.trades, "trade")}</span>
                <Dimmed decided={decided}>
                  {winRateText(s.wins, decided)} (n={decided})
                </Dimmed>
              </span>
            );
          })}
        </div>
      )}
    </>
  );
}

function DayCell({
  day,
  bucket,
  today,
  openCount,
  onDrill,
}: {
  day: string;
  bucket: DayBucket | undefined;
  today: string;
  openCount: number;
  onDrill: (day: string) => void;
}) {
  const tone = dayTone(bucket);
  let className = "sum-day";
  if (tone) className += ` ${tone}`;
  if (day === today) className += " sum-day--today";
  if (isSaturday(day)) className += " sum-day--sat";
  if (!bucket) className += " sum-day--empty";
  const tip = dayTooltip(day, bucket, today);
  return (
    <button
      type="button"
      className={className}
      title={tip}
      aria-label={tip}
      disabled={!bucket}
      onClick={() => onDrill(day)}
    >
      <span className="sum-day-num">{Number(day.slice(8))}</span>
      {tone === "sum-day--mixed" && <span className="sum-day-dot" aria-hidden="true" />}
      {bucket && (
        <>
          <span className="sum-count">{bucket.trades}</span>
          <ChipList nets={bucket.bySymbol} />
        </>
      )}
      {day === today && openCount > 0 && <span className="sum-open">{openCount} open</span>}
    </button>
  );
}

function WeekColumns({ days, buckets, today, openCount, onDrill }: GridProps) {
  // Saturday shows only with trades, but the week total always counts it.
  const columns = days.filter((d) => !isSaturday(d) || buckets.has(d));
  const week = mergeSymbolNets(days.map((d) => buckets.get(d)));
  return (
    <div className="sum-week">
      {columns.map((day) => {
        const bucket = buckets.get(day);
        const tip = dayTooltip(day, bucket, today);
        return (
          <div key={day} className={`sum-week-col${day === today ? " sum-day--today" : ""}`}>
            <button
              type="button"
              className="sum-week-head"
              title={tip}
              aria-label={tip}
              disabled={!bucket}
              onClick={() => onDrill(day)}
            >
              <span>
                {shortWeekday(day)} {Number(day.slice(8))}
              </span>
              {bucket && <span className="sum-count">{bucket.trades}</span>}
              {day === today && openCount > 0 && <span className="sum-open">{openCount} open</span>}
            </button>
            <div className="sum-week-body">
              {bucket && (
                <>
                  {bucket.bySymbol.map((s) => (
                    <div key={s.symbol} className="sum-week-sym">
                      <span className="sum-chip-sym">{s.symbol}</span>
                      <PointsValue points={s.netPoints} title={estimatedNote(s.estimated)} />
                      <span className="mono">
                        {s.trades} · {s.wins}W–{s.losses}L
                      </span>
                    </div>
                  ))}
                  <div className="sum-week-foot mono">
                    {bucket.wins}W–{bucket.losses}L
                  </div>
                </>
              )}
            </div>
          </div>
        );
      })}
      <div className="sum-week-col sum-week-total">
        <div className="sum-week-head">Week</div>
        <div className="sum-week-body">
          {week.trades > 0 && (
            <>
              {week.bySymbol.map((s) => {
                const decided = s.wins + s.losses;
                return (
                  <div key={s.symbol} className="sum-week-sym">
                    <span className="sum-chip-sym">{s.symbol}</span>
                    <PointsValue points={s.netPoints} />
                    <Dimmed decided={decided}>
                      {s.trades} · {winRateText(s.wins, decided)} (n={decided})
                    </Dimmed>
                  </div>
                );
              })}
              <div className="sum-week-foot">{countText(week.trades, "trade")}</div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
