import { useEffect, useState } from "react";
import { type MonthView, chooseDay, dayMark, initialMonth, monthGrid, rangeLabel, shiftMonth } from "./dateRange";

export interface DateRangePickerProps {
  since: string | null;
  until: string | null;
  onChange: (since: string | null, until: string | null) => void;
}

const WEEKDAYS = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

let monthTitle: Intl.DateTimeFormat | null = null;

function formatMonth(view: MonthView): string {
  monthTitle ??= new Intl.DateTimeFormat(undefined, { month: "long", year: "numeric" });
  return monthTitle.format(new Date(view.year, view.month, 1));
}

/** A button showing the range and, open, a month calendar choosing local days. */
export function DateRangePicker({ since, until, onChange }: DateRangePickerProps) {
  const [open, setOpen] = useState(false);
  // The month starts from `since` when the picker is first drawn, then only the arrows move it.
  const [view, setView] = useState<MonthView>(() => initialMonth(since));

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  const grid = monthGrid(view);

  return (
    <div className="lib-cal">
      <button
        type="button"
        className="lib-filter-select lib-cal-trigger"
        aria-label="Filter by date range"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {rangeLabel(since, until)} <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <>
          <div className="lib-cal-backdrop" data-testid="lib-cal-backdrop" onMouseDown={() => setOpen(false)} />
          <div className="lib-cal-pop" role="dialog" aria-label="Choose a date range">
            <div className="lib-cal-head">
              <button
                type="button"
                className="btn btn--quiet btn--small"
                aria-label="Previous month"
                onClick={() => setView((v) => shiftMonth(v, -1))}
              >
                ‹
              </button>
              <span className="lib-cal-month">{formatMonth(view)}</span>
              <button
                type="button"
                className="btn btn--quiet btn--small"
                aria-label="Next month"
                onClick={() => setView((v) => shiftMonth(v, 1))}
              >
                ›
              </button>
            </div>
            <div className="lib-cal-grid">
              {WEEKDAYS.map((w) => (
                <span key={w} className="lib-cal-wd">
                  {w}
                </span>
              ))}
              {Array.from({ length: grid.blanks }, (_, i) => (
                <span key={`b${i}`} className="lib-cal-blank" />
              ))}
              {grid.days.map((day) => {
                const mark = dayMark(day, since, until);
                let className = "lib-cal-day";
                if (mark === "sel") className += " lib-cal-day--sel";
                if (mark === "range") className += " lib-cal-day--range";
                return (
                  <button
                    key={day}
                    type="button"
                    className={className}
                    aria-label={day}
                    aria-pressed={mark === "sel"}
                    onClick={() => {
                      const [a, b] = chooseDay(since, until, day);
                      onChange(a, b);
                    }}
                  >
                    {Number(day.slice(8))}
                  </button>
                );
              })}
            </div>
            <div className="lib-cal-foot">
              <button type="button" className="btn btn--quiet btn--small" onClick={() => onChange(null, null)}>
                Clear
              </button>
              <button type="button" className="btn btn--small" onClick={() => setOpen(false)}>
                Done
              </button>
            </div>
          </div>
        </>
      )}
    </div>
  );
}
