import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { MomentTag, Tag, TradeSummary } from "../bridge/types";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { ReplayDeck } from "./deck/ReplayDeck";
import { BaselineCard } from "./header/BaselineCard";
import { TradeHeader } from "./header/TradeHeader";
import { TradeNotesPanel } from "./notes/TradeNotesPanel";
import { stepDirection } from "./stepping";
import "./review.css";

export interface ReviewPageProps {
  trade: TradeSummary;
  onBack: () => void;
  position: { index: number; total: number } | null;
  onStep: (direction: -1 | 1, via: "button" | "hotkey") => void;
}

const SIDE_KEY = "vx.review.sideCollapsed";

function readCollapsed(): boolean {
  try {
    return localStorage.getItem(SIDE_KEY) === "1";
  } catch {
    return false;
  }
}

const byTime = (list: MomentTag[]) => [...list].sort((a, b) => a.t_secs - b.t_secs);
const tagIdsText = (tags: readonly Tag[]) => tags.map((t) => `${t.id}\u0000${t.name}\u0000${t.color}`).join("\u0001");

/** One trade's review: header, the replay deck, and the side panel with baselines and notes. */
export function ReviewPage({ trade, onBack, position, onStep }: ReviewPageProps) {
  const toast = useToast();
  const [tags, setTags] = useState<Tag[]>(trade.tags);
  const [tagsFrom, setTagsFrom] = useState(() => `${trade.id}\u0002${tagIdsText(trade.tags)}`);
  const [tagLibrary, setTagLibrary] = useState<Tag[]>([]);
  const [moments, setMoments] = useState<MomentTag[]>([]);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const seekRef = useRef<((t: number) => void) | null>(null);
  const gone = useRef(false);

  // The trade's tags are taken again whenever its id or its tag list change.
  const tagsKey = `${trade.id}\u0002${tagIdsText(trade.tags)}`;
  // The tags the journal holds, as far as the page knows: what a failed change returns to.
  const storedTags = useRef(trade.tags);
  const tagChanges = useRef(0);
  if (tagsKey !== tagsFrom) {
    setTagsFrom(tagsKey);
    setTags(trade.tags);
  }
  useEffect(() => {
    storedTags.current = trade.tags;
  }, [trade.tags]);

  useEffect(() => {
    gone.current = false;
    const opened = Date.now();
    bridge.track("review_opened");
    return () => {
      gone.current = true;
      bridge.track("review_closed", { duration_secs: Math.round((Date.now() - opened) / 1000) });
    };
  }, []);

  const tradeId = trade.id;
  const shownTrade = useRef(tradeId);
  useEffect(() => {
    shownTrade.current = tradeId;
  }, [tradeId]);
  useEffect(() => {
    bridge.listMomentTags(tradeId).then(
      (list) => {
        if (!gone.current) setMoments(byTime(list));
      },
      (e: unknown) => console.error("listMomentTags failed:", e),
    );
  }, [tradeId]);

  const loadTags = useCallback(() => {
    bridge.listTags().then(
      (list) => {
        if (!gone.current) setTagLibrary(list);
      },
      (e: unknown) => console.error("listTags failed:", e),
    );
  }, []);
  useEffect(loadTags, [loadTags]);

  // The stepping keys: registered once, reading the latest step function.
  const step = useRef(onStep);
  useEffect(() => {
    step.current = onStep;
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const direction = stepDirection(e);
      if (direction === null) return;
      e.preventDefault();
      step.current(direction, "hotkey");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const changeTags = (next: Tag[]) => {
    setTags(next);
    const change = ++tagChanges.current;
    const id = tradeId;
    bridge.setTradeTags(tradeId, next.map((t) => t.id)).then(
      () => {
        if (shownTrade.current === id) storedTags.current = next;
      },
      (e: unknown) => {
        console.error("setTradeTags failed:", e);
        if (gone.current) return;
        // A later change still on its way decides what is shown; another trade shows its own.
        if (change === tagChanges.current && shownTrade.current === id) setTags(storedTags.current);
        toast.show(`Couldn't tag trade — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };

  const addMoment = async (t: number, label: string) => {
    try {
      const moment = await bridge.addMomentTag(tradeId, t, label);
      if (!gone.current) setMoments((list) => byTime([...list, moment]));
    } catch (e) {
      if (!gone.current) toast.show(`Couldn't tag moment — ${String(e)}`, "error", LONG_TOAST_MS);
      throw e;
    }
  };

  const deleteMoment = (id: string) => {
    bridge.deleteMomentTag(id).then(
      () => {
        if (!gone.current) setMoments((list) => list.filter((m) => m.id !== id));
      },
      (e: unknown) => {
        if (!gone.current) toast.show(`Couldn't delete moment — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };

  const markWatched = useCallback(() => {
    bridge.markTradeWatched(tradeId).catch((e: unknown) => console.error("markTradeWatched failed:", e));
  }, [tradeId]);

  const publishSeek = useCallback((seek: ((t: number) => void) | null) => {
    seekRef.current = seek;
  }, []);

  const flipSide = () => {
    const next = !collapsed;
    setCollapsed(next);
    try {
      localStorage.setItem(SIDE_KEY, next ? "1" : "0");
    } catch {
      // The panel still flips.
    }
  };

  return (
    <div className="review">
      <TradeHeader
        trade={trade}
        onBack={onBack}
        position={position}
        onPrev={position && position.index > 0 ? () => onStep(-1, "button") : null}
        onNext={position && position.index < position.total - 1 ? () => onStep(1, "button") : null}
      />
      <div className={`review-body${collapsed ? " is-collapsed" : ""}`}>
        <div className="review-main">
          <ReplayDeck
            trade={trade}
            moments={moments}
            onAddMoment={addMoment}
            seekApi={publishSeek}
            tags={tags}
            tagLibrary={tagLibrary}
            onTagsChange={changeTags}
            onTagLibraryChange={loadTags}
            onShareError={() => toast.show("Couldn't open the clip folder.", "error")}
            onPlay={markWatched}
          />
        </div>
        <aside className={`review-side${collapsed ? " review-side--collapsed" : ""}`}>
          {collapsed ? (
            <button
              type="button"
              className="review-side-show"
              aria-label="Show trade notes"
              title="Show notes"
              onClick={flipSide}
            >
              <span aria-hidden="true">‹</span>
              <span className="review-side-word">Notes</span>
            </button>
          ) : (
            <button
              type="button"
              className="review-side-hide btn btn--quiet btn--small"
              aria-label="Hide trade notes"
              title="Hide notes"
              onClick={flipSide}
            >
              Hide <span aria-hidden="true">›</span>
            </button>
          )}
          {/* Hidden, not removed: what is being written survives a collapse. */}
          <div className="review-side-cards" hidden={collapsed}>
            <BaselineCard trade={trade} />
            <TradeNotesPanel
              tradeId={tradeId}
              moments={moments}
              onJumpToMoment={(t) => seekRef.current?.(t)}
              onDeleteMoment={deleteMoment}
            />
          </div>
        </aside>
      </div>
    </div>
  );
}
