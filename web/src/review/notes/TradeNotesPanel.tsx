import { useEffect, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import type { MomentTag, TradeNotes } from "../../bridge/types";
import { LONG_TOAST_MS, useToast } from "../../shared/toast";
import { formatClock } from "../playback/playbackController";
import { notesSaves } from "./notesSaver";

type TextField = Exclude<keyof TradeNotes, "mood_rating">;
type ReflectionField = Exclude<TextField, "general_assessment">;

export const EMPTY_NOTES: Readonly<TradeNotes> = Object.freeze({
  general_assessment: null,
  entry_exit: null,
  emotions: null,
  process_vs_outcome: null,
  learning: null,
  mood_rating: null,
});

export const REFLECTION_TOPICS: readonly { key: ReflectionField; title: string; hint: string }[] = [
  { key: "entry_exit", title: "Entry & Exit", hint: "What was my thesis for this trade?" },
  {
    key: "emotions",
    title: "Emotions",
    hint: "What was I feeling during the trade (anxious, greedy, bored, revenge-trading)?",
  },
  {
    key: "process_vs_outcome",
    title: "Process vs. Outcome",
    hint: "Was this a good decision with a bad outcome, or a bad decision that got lucky?",
  },
  { key: "learning", title: "Learning", hint: "What's the one thing I'd do differently next time?" },
];

const MOUTHS = ["M8 16 Q12 12 16 16", "M8 15.5 Q12 13 16 15.5", "M8 15 h8", "M8 14.5 Q12 17 16 14.5", "M8 14 Q12 18 16 14"];

export function MoodSelector({
  value,
  onChange,
  disabled,
}: {
  value: number | null;
  onChange: (v: number | null) => void;
  disabled: boolean;
}) {
  return (
    <div className="mood" role="group" aria-label="Mood rating">
      {MOUTHS.map((mouth, i) => {
        const v = i + 1;
        const on = value === v;
        return (
          <button
            key={v}
            type="button"
            className={`mood-face${on ? " is-selected" : ""}`}
            aria-label={`Mood ${v} of 5`}
            aria-pressed={on}
            disabled={disabled}
            onClick={() => onChange(on ? null : v)}
          >
            <svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true">
              <circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" strokeWidth="1.5" />
              <circle cx="8.5" cy="10" r="1" fill="currentColor" />
              <circle cx="15.5" cy="10" r="1" fill="currentColor" />
              <path d={mouth} fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
            </svg>
          </button>
        );
      })}
    </div>
  );
}

export interface TradeNotesPanelProps {
  tradeId: string;
  moments: readonly MomentTag[];
  onJumpToMoment: (t: number) => void;
  onDeleteMoment: (id: string) => void;
}

type LoadStatus = "loading" | "ready" | "error";
type SaveStatus = "idle" | "saving" | "saved" | "error";

const trimmed = (v: string | null) => (v ?? "").trim();

/** The trader's journal of one trade: assessment, mood, reflections and the pinned moments. */
export function TradeNotesPanel({ tradeId, moments, onJumpToMoment, onDeleteMoment }: TradeNotesPanelProps) {
  const toast = useToast();
  const [notes, setNotes] = useState<TradeNotes>(EMPTY_NOTES);
  const [loadStatus, setLoadStatus] = useState<LoadStatus>("loading");
  const [saveStatus, setSaveStatus] = useState<SaveStatus>("idle");
  const [topic, setTopic] = useState<ReflectionField>("entry_exit");
  const [retry, setRetry] = useState(0);
  const lastSaved = useRef<TradeNotes>(EMPTY_NOTES);
  const notesNow = useRef<TradeNotes>(EMPTY_NOTES);
  const loadSeq = useRef(0);
  const saveSeq = useRef(0);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const show = (next: TradeNotes) => {
    notesNow.current = next;
    setNotes(next);
  };

  useEffect(() => {
    const seq = ++loadSeq.current;
    lastSaved.current = EMPTY_NOTES;
    notesNow.current = EMPTY_NOTES;
    // A save still under way for this trade (an earlier review's) lands before the read.
    notesSaves
      .settled(tradeId)
      .then(() => bridge.getTradeNotes(tradeId))
      .then(
        (answer) => {
          if (gone.current || seq !== loadSeq.current) return;
          lastSaved.current = answer;
          notesNow.current = answer;
          setNotes(answer);
          setLoadStatus("ready");
        },
        (e: unknown) => {
          console.error("getTradeNotes failed:", e);
          if (gone.current || seq !== loadSeq.current) return;
          setLoadStatus("error");
        },
      );
  }, [tradeId, retry]);

  const reload = () => {
    show(EMPTY_NOTES);
    setSaveStatus("idle");
    setLoadStatus("loading");
    setTopic("entry_exit");
    setRetry((n) => n + 1);
  };

  const save = (record: TradeNotes) => {
    if (loadStatus !== "ready") return;
    const seq = ++saveSeq.current;
    setSaveStatus("saving");
    notesSaves.save(tradeId, record).then(
      (outcome) => {
        if (outcome === "replaced") return;
        lastSaved.current = record;
        if (!gone.current && seq === saveSeq.current) setSaveStatus("saved");
      },
      (e: unknown) => {
        console.error("setTradeNotes failed:", e);
        if (gone.current) return;
        if (seq === saveSeq.current) setSaveStatus("error");
        toast.show(`Couldn't save notes — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };

  const edit = (field: TextField, text: string) => {
    show({ ...notesNow.current, [field]: text });
    setSaveStatus((s) => (s === "saved" ? "idle" : s));
  };

  const leave = (field: TextField) => {
    if (trimmed(notesNow.current[field]) !== trimmed(lastSaved.current[field])) save(notesNow.current);
  };

  const mood = (v: number | null) => {
    if (loadStatus !== "ready") return;
    const next = { ...notesNow.current, mood_rating: v };
    show(next);
    save(next);
  };

  const ready = loadStatus === "ready";
  const current = REFLECTION_TOPICS.find((t) => t.key === topic) ?? (REFLECTION_TOPICS[0] as (typeof REFLECTION_TOPICS)[number]);

  return (
    <div className="notes">
      {loadStatus === "error" && (
        <div className="notes-error" role="alert">
          <span>Couldn't load notes for this trade — editing is off so nothing gets overwritten.</span>
          <button type="button" className="btn btn--small" onClick={reload}>
            Retry
          </button>
        </div>
      )}

      <section className="review-card" aria-label="Trade breakdown">
        <div className="review-card-head">
          <h3 className="review-card-title">
            The <em>Breakdown</em>
          </h3>
          <span className="notes-status">
            {saveStatus === "saving" && "Saving…"}
            {saveStatus === "saved" && (
              <>
                <span className="notes-dot" aria-hidden="true" />
                Saved
              </>
            )}
            {saveStatus === "error" && <span role="status">Unsaved</span>}
          </span>
        </div>
        <label className="notes-field">
          <span className="notes-label">General Assessment</span>
          <textarea
            aria-label="General Assessment"
            placeholder="What actually happened on this trade?"
            disabled={!ready}
            value={notes.general_assessment ?? ""}
            onChange={(e) => edit("general_assessment", e.target.value)}
            onBlur={() => leave("general_assessment")}
          />
        </label>
        <div className="notes-field">
          <span className="notes-label">Mood — how it felt, not how it paid</span>
          <MoodSelector value={notes.mood_rating} onChange={mood} disabled={!ready} />
        </div>
      </section>

      <section className="review-card" aria-label="Moment tags">
        <div className="review-card-head">
          <h3 className="review-card-title">
            Moment <em>Tags</em>
          </h3>
          <span className="notes-count">{moments.length === 0 ? "none yet" : moments.length}</span>
        </div>
        {moments.length === 0 ? (
          <div className="notes-empty">
            <div>No moments tagged yet</div>
            <small>Press ⚑ Tag moment in the replay deck to pin a key moment on the scrubber.</small>
          </div>
        ) : (
          <ul className="moment-list">
            {moments.map((m) => {
              const clock = formatClock(m.t_secs);
              return (
                <li key={m.id} className="moment-row">
                  <button
                    type="button"
                    className="moment-jump"
                    aria-label={`Jump to ${clock} — ${m.label}`}
                    onClick={() => onJumpToMoment(m.t_secs)}
                  >
                    <span className="mono">{clock}</span> {m.label}
                  </button>
                  <button
                    type="button"
                    className="moment-delete"
                    aria-label={`Delete moment ${m.label}`}
                    onClick={() => onDeleteMoment(m.id)}
                  >
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className="review-card" aria-label="Reflect">
        <div className="review-card-head">
          <h3 className="review-card-title">Reflect</h3>
        </div>
        <div className="notes-topics" role="group" aria-label="Reflection topic">
          {REFLECTION_TOPICS.map((t) => (
            <button
              key={t.key}
              type="button"
              className={`notes-topic${t.key === topic ? " is-current" : ""}`}
              aria-pressed={t.key === topic}
              onClick={() => setTopic(t.key)}
            >
              {t.title}
            </button>
          ))}
        </div>
        <p className="notes-hint">
          <em>{current.hint}</em>
        </p>
        <textarea
          aria-label={current.title}
          placeholder={`On ${current.title.toLowerCase()}…`}
          disabled={!ready}
          value={notes[current.key] ?? ""}
          onChange={(e) => edit(current.key, e.target.value)}
          onBlur={() => leave(current.key)}
        />
      </section>
    </div>
  );
}
