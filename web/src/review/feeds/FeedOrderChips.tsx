import { useState } from "react";
import { moveChip } from "./feedOrder";
import "./feedChips.css";

export interface FeedChip {
  key: string;
  label: string;
  suffix?: string;
  /** "reconnecting" pulses, "lost" shows in the negative colour. */
  status?: string;
  /** When present the chip can't be moved; its tooltip says why. */
  blocked?: string;
}

export interface FeedOrderChipsProps {
  title: string;
  chips: readonly FeedChip[];
  onReorder: (chips: FeedChip[]) => void;
  onReset?: () => void;
  className?: string;
  layout?: "block" | "inline";
}

/** The feeds as chips in their order; dragging one onto another moves it. */
export function FeedOrderChips({ title, chips, onReorder, onReset, className, layout = "block" }: FeedOrderChipsProps) {
  const [dragged, setDragged] = useState<string | null>(null);
  if (chips.length === 0) return null;

  const drop = (target: FeedChip) => {
    const from = chips.findIndex((c) => c.key === dragged);
    const to = chips.findIndex((c) => c.key === target.key);
    setDragged(null);
    const source = chips[from];
    if (!source || from === to || source.blocked !== undefined || target.blocked !== undefined) return;
    onReorder(moveChip(chips, from, to));
  };

  const reset = onReset && (
    <button
      type="button"
      className="btn btn--quiet btn--small feed-chips-reset"
      title="Put the feeds back in their automatic order"
      onClick={onReset}
    >
      Automatic order
    </button>
  );

  const list = (
    <div className="feed-chips-list">
      {chips.map((chip, i) => {
        const text = `${chip.label}${chip.suffix ?? ""}`;
        let cls = "feed-chip";
        if (chip.status) cls += ` feed-chip--${chip.status}`;
        if (chip.blocked !== undefined) cls += " is-blocked";
        if (chip.key === dragged) cls += " is-dragging";
        return (
          <div
            key={chip.key}
            className={cls}
            draggable={chip.blocked === undefined}
            title={chip.blocked ?? `${text} — drag to reorder`}
            onDragStart={(e) => {
              if (chip.blocked !== undefined) return;
              e.dataTransfer.effectAllowed = "move";
              e.dataTransfer.setData("text/plain", chip.key);
              setDragged(chip.key);
            }}
            onDragOver={(e) => {
              if (dragged !== null) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              drop(chip);
            }}
            onDragEnd={() => setDragged(null)}
          >
            {chip.blocked === undefined && (
              <span className="feed-chip-grip" aria-hidden="true">
                ⠿
              </span>
            )}
            <span className="feed-chip-no">Feed {i + 1}</span>
            <span className="feed-chip-label">{chip.label}</span>
            {chip.suffix && <span className="feed-chip-suffix">{chip.suffix}</span>}
          </div>
        );
      })}
    </div>
  );

  const cls = `feed-chips feed-chips--${layout}${className ? ` ${className}` : ""}`;
  if (layout === "inline")
    return (
      <div className={cls}>
        {list}
        {reset}
      </div>
    );
  return (
    <div className={cls}>
      <div className="feed-chips-head">
        <span className="feed-chips-title">{title}</span>
        <span className="feed-chips-hint">· drag to reorder</span>
        {reset}
      </div>
      {list}
    </div>
  );
}
