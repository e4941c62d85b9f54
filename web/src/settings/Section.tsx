import type { ReactNode } from "react";

/** One section of the Settings tab. */
export function Section({ title, note, children }: { title: string; note?: ReactNode; children?: ReactNode }) {
  return (
    <section className="set-section">
      <h2 className="set-section-title">{title}</h2>
      {note !== undefined && <p className="set-section-note">{note}</p>}
      {children}
    </section>
  );
}
