import type { ReactNode } from "react";

/** The frame of a view whose content is still to come. */
export function ViewPlaceholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="view view-placeholder" aria-labelledby="view-title">
      <h1 id="view-title" className="view-title">
        {title}
      </h1>
      {children}
    </section>
  );
}
