import { type PointerEvent as ReactPointerEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { Subscriptions } from "../bridge/subscriptions";
import type {
  DayText,
  FootageDay,
  FootageSource,
  Marker,
  Settings,
  SourceOrderEntry,
  SourceOrderItem,
} from "../bridge/types";
import { effectiveOrder } from "../review/feeds/feedOrder";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import {
  DEFAULT_LEAD_IN_SECS,
  DEFAULT_LEAD_OUT_SECS,
  type Range,
  coverageOf,
  coverageText,
  markerRange,
  orderRows,
  rangeDurationText,
  rowLabel,
  sourcesInRange,
} from "./clipRange";
import { DaySessions } from "./DaySessions";
import { MarkerStrip } from "./MarkerStrip";
import {
  clockText,
  endClockText,
  hourMarks,
  localDayStart,
  parseClock,
  trackPercent,
  trackToTime,
  TRACK_UNITS,
} from "./timeAxis";
import "./timeline.css";

const EMPTY_BODY =
  "No footage yet. Recorded sessions appear here by day — start a recording and come back to cut clips from any moment.";

/** Orders answers of one kind: only an answer newer than every one applied is taken. */
function useAnswerOrder() {
  const sent = useRef(0);
  const applied = useRef(0);
  return useMemo(
    () => ({
      next: () => ++sent.current,
      take: (seq: number) => {
        if (seq <= applied.current) return false;
        applied.current = seq;
        return true;
      },
      isLatest: (seq: number) => seq === sent.current,
    }),
    [],
  );
}

/** One local day's raw footage, its markers and recordings, and clips cut from any range of it. */
export function TimelineView() {
  const toast = useToast();
  const [days, setDays] = useState<DayText[]>([]);
  const [day, setDay] = useState<DayText>("");
  const [daysLoaded, setDaysLoaded] = useState(false);
  const [daysError, setDaysError] = useState(false);
  const [footage, setFootage] = useState<FootageDay | null>(null);
  const [footageError, setFootageError] = useState(false);
  const [markers, setMarkers] = useState<Marker[]>([]);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [liveOrder, setLiveOrder] = useState<SourceOrderItem[]>([]);
  const [savedOrder, setSavedOrder] = useState<SourceOrderEntry[]>([]);
  const [daysRetry, setDaysRetry] = useState(0);
  const [footageRetry, setFootageRetry] = useState(0);

  const [startText, setStartText] = useState("09:30:00");
  const [endText, setEndText] = useState("09:35:00");
  const [chosen, setChosen] = useState<string[]>([]);
  const [note, setNote] = useState("");
  const [generating, setGenerating] = useState(false);
  const [picked, setPicked] = useState<string | null>(null);

  const gone = useRef(false);
  const currentDay = useRef("");
  const daysOrder = useAnswerOrder();
  const footageOrder = useAnswerOrder();
  const markersOrder = useAnswerOrder();
  const rowsArea = useRef<HTMLDivElement>(null);
  const endDrag = useRef<(() => void) | null>(null);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      endDrag.current?.();
    };
  }, []);

  // The link to a picked marker ends with its day.
  const chooseDay = useCallback((next: DayText) => {
    if (next === currentDay.current) return;
    currentDay.current = next;
    setDay(next);
    setPicked(null);
  }, []);

  useEffect(() => {
    const seq = daysOrder.next();
    bridge
      .listFootageDays()
      .then(
        (list) => {
          if (gone.current || !daysOrder.take(seq)) return;
          setDays(list);
          if (list.length > 0) chooseDay(list[list.length - 1] as DayText);
          setDaysError(false);
        },
        (e: unknown) => {
          console.error("listFootageDays failed:", e);
          if (!gone.current && daysOrder.isLatest(seq)) setDaysError(true);
        },
      )
      .finally(() => {
        if (!gone.current) setDaysLoaded(true);
      });
  }, [daysRetry, daysOrder, chooseDay]);

  useEffect(() => {
    bridge.getSettings().then(
      (s) => {
        if (!gone.current) setSettings(s);
      },
      (e: unknown) => console.error("getSettings failed:", e),
    );
    bridge.sourceOrder().then(
      (list) => {
        if (!gone.current) setLiveOrder(list);
      },
      () => {},
    );
    bridge.savedSourceOrder().then(
      (list) => {
        if (!gone.current) setSavedOrder(list);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    if (day === "") return;
    const seq = footageOrder.next();
    // An answer for a day no longer chosen, or older than one shown, is dropped.
    const current = () => !gone.current && currentDay.current === day && footageOrder.take(seq);
    bridge.listFootage(day).then(
      (answer) => {
        if (!current()) return;
        setFootage(answer);
        setChosen(answer.sources.map((s) => s.source_id));
        setFootageError(false);
      },
      (e: unknown) => {
        console.error("listFootage failed:", e);
        if (!current()) return;
        setFootage(null);
        setFootageError(true);
      },
    );
  }, [day, footageRetry, footageOrder]);

  const loadMarkers = useCallback(
    (forDay: DayText, emptyOnFailure: boolean) => {
      const seq = markersOrder.next();
      const current = () => !gone.current && currentDay.current === forDay && markersOrder.take(seq);
      bridge.listMarkers(forDay).then(
        (list) => {
          if (current()) setMarkers([...list].sort((a, b) => Date.parse(a.ts) - Date.parse(b.ts)));
        },
        (e: unknown) => {
          console.error("listMarkers failed:", e);
          if (emptyOnFailure && current()) setMarkers([]);
        },
      );
    },
    [markersOrder],
  );

  useEffect(() => {
    // A chosen day is never taken back, so there is no list to empty without one.
    if (day === "") return;
    loadMarkers(day, true);
    const subs = new Subscriptions();
    subs.listen("marker-added", () => loadMarkers(day, true), "listen marker-added failed:");
    return () => subs.end();
  }, [day, loadMarkers]);

  const order = useMemo(() => effectiveOrder(savedOrder, liveOrder), [savedOrder, liveOrder]);
  const rows: FootageSource[] = useMemo(() => (footage ? orderRows(footage.sources, order) : []), [footage, order]);

  const dayStart = localDayStart(day);
  const range: Range = {
    start: parseClock(day, startText) ?? dayStart,
    end: parseClock(day, endText, true) ?? dayStart,
  };
  const coverage = coverageOf(range, rows, chosen);
  const inRange = new Set(sourcesInRange(range, rows));
  const canGenerate = !generating && coverage !== "invalid" && coverage !== "empty" && chosen.length > 0;

  const startDrag = (e: ReactPointerEvent) => {
    const track = rowsArea.current?.querySelector<HTMLElement>(".tl-track");
    if (!track) return;
    const { left, width } = track.getBoundingClientRect();
    if (!(width > 0)) return;
    const instantAt = (x: number) => {
      const p = Math.min(Math.max(x - left, 0), width);
      return trackToTime((p / width) * TRACK_UNITS, dayStart);
    };
    e.preventDefault();
    endDrag.current?.();
    const t0 = instantAt(e.clientX);
    setPicked(null);
    setStartText(clockText(t0));
    const move = (ev: PointerEvent) => {
      const t1 = instantAt(ev.clientX);
      setStartText(clockText(Math.min(t0, t1)));
      setEndText(endClockText(Math.max(t0, t1), day));
    };
    const stop = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", stop);
      window.removeEventListener("pointercancel", stop);
      endDrag.current = null;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", stop);
    window.addEventListener("pointercancel", stop);
    endDrag.current = stop;
  };

  const pickMarker = (marker: Marker) => {
    const leadIn = settings?.lead_in_secs ?? DEFAULT_LEAD_IN_SECS;
    const leadOut = settings?.lead_out_secs ?? DEFAULT_LEAD_OUT_SECS;
    const r = markerRange(Date.parse(marker.ts), leadIn, leadOut, dayStart);
    setStartText(clockText(r.start));
    setEndText(endClockText(r.end, day));
    setChosen(sourcesInRange(r, rows));
    setPicked(marker.id);
    if (marker.note) setNote(marker.note);
  };

  const deleteMarker = (marker: Marker) => {
    bridge.deleteMarker(marker.id).then(
      () => {
        if (gone.current) return;
        setMarkers((list) => list.filter((m) => m.id !== marker.id));
        setPicked((p) => (p === marker.id ? null : p));
      },
      (e: unknown) => {
        if (!gone.current) toast.show(`Couldn't delete marker — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };

  const generate = () => {
    if (!canGenerate) return;
    setGenerating(true);
    const trimmed = note.trim();
    const sentNote = trimmed === "" ? null : trimmed;
    const forDay = day;
    const link = picked;
    const wasPartial = coverage === "partial";
    bridge
      .generateRetroClip({
        date: forDay,
        start_rfc3339: new Date(range.start).toISOString(),
        end_rfc3339: new Date(range.end).toISOString(),
        source_ids: [...chosen],
        note: sentNote,
      })
      .then(
        () => {
          if (gone.current) return;
          toast.show(`Clip generated ✓${wasPartial ? " (partial — gap in range)" : ""}`, "success");
          setNote("");
          setPicked(null);
          if (link !== null) {
            bridge.updateMarker(link, { clipped: true, note: sentNote }).then(
              () => loadMarkers(forDay, false),
              (e: unknown) => console.error("updateMarker failed:", e),
            );
          }
        },
        (e: unknown) => {
          if (!gone.current) toast.show(`Couldn't generate clip — ${String(e)}`, "error", LONG_TOAST_MS);
        },
      )
      .finally(() => {
        if (!gone.current) setGenerating(false);
      });
  };

  const toggleChosen = (id: string) =>
    setChosen((list) => (list.includes(id) ? list.filter((c) => c !== id) : [...list, id]));

  let body = null;
  if (!daysLoaded) {
    // Nothing until the days are known.
  } else if (daysError)
    body = (
      <div className="tl-alert" role="alert">
        Couldn't load your recorded days.{" "}
        <button type="button" className="btn btn--small" onClick={() => setDaysRetry((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  else if (footageError)
    body = (
      <div className="tl-alert" role="alert">
        Couldn't load footage for this day.{" "}
        <button type="button" className="btn btn--small" onClick={() => setFootageRetry((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  else if (rows.length === 0)
    body = <p className="tl-empty">{days.length === 0 ? EMPTY_BODY : "No footage recorded on this day."}</p>;
  else {
    const rangeLeft = trackPercent(range.start, dayStart);
    const rangeWidth = Math.max(0, trackPercent(range.end, dayStart) - rangeLeft);
    body = (
      <>
        <div className="tl-grid">
          <div className="tl-strip-row">
            <div aria-hidden="true" />
            <MarkerStrip
              markers={markers}
              dayStart={dayStart}
              sources={rows}
              onPick={pickMarker}
              onDelete={deleteMarker}
            />
          </div>
          <div ref={rowsArea} className="tl-rows" onPointerDown={startDrag}>
            {rows.map((source) => {
              const label = rowLabel(source);
              return (
                <div key={source.source_id} className="tl-row" data-testid="tl-row">
                  <div className="tl-label" title={label}>
                    {label}
                  </div>
                  <div className="tl-track">
                    {source.spans.map((span) => {
                      const left = trackPercent(Date.parse(span.start_ts), dayStart);
                      const width = trackPercent(Date.parse(span.end_ts), dayStart) - left;
                      return (
                        <div
                          key={`${span.session_id}:${span.start_ts}`}
                          className="tl-bar"
                          data-testid="tl-bar"
                          style={{ left: `${left}%`, width: `${width}%` }}
                        />
                      );
                    })}
                    <div className="tl-range" style={{ left: `${rangeLeft}%`, width: `${rangeWidth}%` }} />
                  </div>
                </div>
              );
            })}
          </div>
          <div className="tl-axis-row" aria-hidden="true">
            <div />
            <div className="tl-axis">
              {hourMarks(dayStart).map((m) => (
                <div key={m.percent} className={`tl-hour${m.label ? " tl-hour--labelled" : ""}`} style={{ left: `${m.percent}%` }}>
                  {m.label && <span className="tl-hour-label">{m.label}</span>}
                </div>
              ))}
            </div>
          </div>
        </div>
        <div className="tl-controls">
          <label className="tl-field">
            Start{" "}
            <input className="tl-clock" value={startText} onChange={(e) => setStartText(e.target.value)} />
          </label>
          <label className="tl-field">
            End <input className="tl-clock" value={endText} onChange={(e) => setEndText(e.target.value)} />
          </label>
          <span className="tl-duration">{rangeDurationText(range)}</span>
          <div className="tl-sources" role="group" aria-label="Sources to cut">
            {rows.map((source) => (
              <label
                key={source.source_id}
                className={`tl-source${inRange.has(source.source_id) ? "" : " tl-source--faint"}`}
              >
                <input
                  type="checkbox"
                  checked={chosen.includes(source.source_id)}
                  onChange={() => toggleChosen(source.source_id)}
                />{" "}
                {rowLabel(source)}
              </label>
            ))}
          </div>
          <label className="tl-field tl-field--note">
            Note{" "}
            <input
              value={note}
              placeholder="optional, e.g. 9:47 breakout fade"
              onChange={(e) => setNote(e.target.value)}
            />
          </label>
          <span className={`tl-coverage tl-coverage--${coverage}`}>{coverageText(coverage, chosen.length)}</span>
          <button type="button" className="btn btn--primary" disabled={!canGenerate} onClick={generate}>
            {generating ? "Generating…" : "Generate clip"}
          </button>
        </div>
        <DaySessions day={day} onChanged={() => setFootageRetry((n) => n + 1)} />
      </>
    );
  }

  return (
    <section className="view timeline" aria-labelledby="timeline-title">
      <div className="tl-head">
        <h1 id="timeline-title" className="view-title">
          Timeline
        </h1>
        <label className="tl-day">
          Day{" "}
          <select value={day} onChange={(e) => chooseDay(e.target.value)}>
            {days.length === 0 ? (
              <option value="">No recorded days</option>
            ) : (
              days.map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))
            )}
          </select>
        </label>
      </div>
      {body}
    </section>
  );
}
