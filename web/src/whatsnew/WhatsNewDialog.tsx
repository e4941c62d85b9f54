import { useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";
import type { ReleaseEntry } from "./releaseNotes";
import "./whatsnew.css";

export interface WhatsNewDialogProps {
  title: string;
  entries: readonly ReleaseEntry[];
  onClose: () => void;
}

/** The release notes dialog: backdrop, Escape and "Nice" all close it. */
export function WhatsNewDialog({ title, entries, onClose }: WhatsNewDialogProps) {
  const titleId = useId();
  const nice = useRef<HTMLButtonElement>(null);
  const closeRef = useRef(onClose);
  useEffect(() => {
    closeRef.current = onClose;
  });

  useEffect(() => {
    nice.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const many = entries.length > 1;
  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal modal-panel wn-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="modal-title">
          {title}
        </h2>
        <div className="modal-body wn-body">
          {entries.map((entry) => (
            <section className="wn-entry" key={entry.version}>
              {many && (
                <div className="wn-version-line">
                  <span className="wn-version">{entry.version}</span> <span className="wn-date">{entry.date}</span>
                </div>
              )}
              {entry.items.map((item) => (
                <div className="wn-item" key={item.title}>
                  <div className="wn-item-title">{item.title}</div>
                  <p className="wn-item-body">{item.body}</p>
                </div>
              ))}
            </section>
          ))}
        </div>
        <div className="modal-actions">
          <button ref={nice} type="button" className="btn btn--primary" onClick={onClose}>
            Nice
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
