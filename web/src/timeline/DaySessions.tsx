import { useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { DayText, SessionItem } from "../bridge/types";
import { ConfirmModal } from "../shared/ConfirmModal";
import { formatSize, formatTimeOfDay } from "../shared/formats";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { sessionDurationText } from "./clipRange";

export interface DaySessionsProps {
  day: DayText;
  /** Called after a recording was deleted. */
  onChanged: () => void;
}

const DELETED_TOAST_MS = 5000;

/** The day's recordings, earliest first, each deletable unless the core says why not. */
export function DaySessions({ day, onChanged }: DaySessionsProps) {
  const toast = useToast();
  const [sessions, setSessions] = useState<SessionItem[]>([]);
  const [reload, setReload] = useState(0);
  const [confirming, setConfirming] = useState<SessionItem | null>(null);
  const [deleting, setDeleting] = useState(false);
  const gone = useRef(false);
  // Only the newest read's answer is applied, so a slow answer for another day never lands.
  const readSeq = useRef(0);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  useEffect(() => {
    if (day === "") return;
    const seq = ++readSeq.current;
    bridge.listSessions(day).then(
      (list) => {
        if (!gone.current && seq === readSeq.current) setSessions(list);
      },
      (e: unknown) => {
        console.error("listSessions failed:", e);
        if (!gone.current && seq === readSeq.current) setSessions([]);
      },
    );
  }, [day, reload]);

  const remove = (session: SessionItem) => {
    setDeleting(true);
    bridge
      .deleteSession(session.session_id)
      .then(
        () => {
          if (gone.current) return;
          toast.show("Recording deleted. Clips from it are untouched.", "success", DELETED_TOAST_MS);
          setReload((n) => n + 1);
          onChanged();
        },
        (e: unknown) => {
          console.error("deleteSession failed:", e);
          if (!gone.current) toast.show(`Couldn't delete — ${String(e)}`, "error", LONG_TOAST_MS);
        },
      )
      .finally(() => {
        if (gone.current) return;
        setDeleting(false);
        setConfirming(null);
      });
  };

  if (sessions.length === 0) return null;
  return (
    <section className="tl-sessions" aria-labelledby="tl-sessions-title">
      <h2 id="tl-sessions-title" className="tl-sessions-title">
        Recordings this day
      </h2>
      <ul className="tl-session-list">
        {sessions.map((s) => {
          const start = formatTimeOfDay(s.start_ts);
          return (
            <li key={s.session_id} className="tl-session" data-testid="session-row">
              <span className="tl-session-times">
                {start} – {formatTimeOfDay(s.end_ts)}
              </span>
              <span className="tl-session-meta">{sessionDurationText(s)}</span>
              {s.blocked ? (
                <span className="tl-session-blocked">{s.blocked}</span>
              ) : (
                <button
                  type="button"
                  className="btn btn--small btn--danger"
                  aria-label={`Delete recording ${start}`}
                  onClick={() => setConfirming(s)}
                >
                  Delete
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {confirming && (
        <ConfirmModal
          title="Delete this recording?"
          body={`This permanently removes ${formatSize(confirming.size_bytes)} of raw footage recorded ${formatTimeOfDay(confirming.start_ts)}–${formatTimeOfDay(confirming.end_ts)}. Clips you already saved from it are untouched, but the footage can't be recovered — you won't be able to cut new clips or markers from this stretch.`}
          confirmLabel={deleting ? "Deleting…" : "Delete footage"}
          cancelLabel="Cancel"
          confirmTone="danger"
          onConfirm={() => {
            if (!deleting) remove(confirming);
          }}
          onCancel={() => {
            if (!deleting) setConfirming(null);
          }}
        />
      )}
    </section>
  );
}
