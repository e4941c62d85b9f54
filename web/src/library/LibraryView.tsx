import { useEffect } from "react";
import type { TradeSummary } from "../bridge/types";
import type { TabId } from "../frame/tabs";
import { InfoIcon } from "../shared/icons";
import { isTypingTarget } from "../shared/keys";
import { usePageMemory } from "../shared/pageMemory";
import { TradeList } from "./list/TradeList";
import { SummaryView } from "./summary/SummaryView";
import { libraryMode } from "./summary/summaryMemory";
import "./library.css";

export interface LibraryViewProps {
  onOpenTrade: (trade: TradeSummary) => void;
  onNavigate: (tab: TabId) => void;
  onRows: (rows: TradeSummary[]) => void;
  recordingActive?: boolean;
}

const SHORTCUT = "Ctrl+Shift+S";

const INFO =
  "Velto only knows about trades that executed while it was running with your trading platform connected. " +
  "Sessions where Velto wasn't running aren't here, and neither are trades from before you started using Velto. " +
  "Some captured trades have no video if nothing was recording when they happened. " +
  "Treat these stats as your review journal — not an account statement.";

/** Ctrl or Cmd + Shift + S, without Alt, not handled already and not typed into a field. */
export function isModeShortcut(e: KeyboardEvent): boolean {
  return (
    e.key.toLowerCase() === "s" &&
    e.shiftKey &&
    (e.ctrlKey || e.metaKey) &&
    !e.altKey &&
    !e.defaultPrevented &&
    !isTypingTarget(e.target)
  );
}

/** The Library tab: Trades or Summary, switched by the tabs or the shortcut. */
export function LibraryView({ onOpenTrade, onNavigate, onRows, recordingActive = false }: LibraryViewProps) {
  const mode = usePageMemory(libraryMode);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isModeShortcut(e)) return;
      e.preventDefault();
      libraryMode.set(libraryMode.get() === "trades" ? "summary" : "trades");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <section className="view library" aria-label="Library">
      <div className="lib-modes">
        <div className="lib-mode-tabs" role="tablist" aria-label="Library view">
          <button
            type="button"
            role="tab"
            aria-selected={mode === "trades"}
            className={`lib-mode-tab${mode === "trades" ? " is-current" : ""}`}
            title={`Trades (${SHORTCUT})`}
            onClick={() => libraryMode.set("trades")}
          >
            Trades
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === "summary"}
            className={`lib-mode-tab${mode === "summary" ? " is-current" : ""}`}
            title={`Summary (${SHORTCUT})`}
            onClick={() => libraryMode.set("summary")}
          >
            Summary
          </button>
        </div>
        {mode === "summary" && (
          <p className="lib-summary-note">
            Based on trades captured by Velto — not a broker statement.{" "}
            <span className="lib-info" tabIndex={0} title={INFO} aria-label={INFO}>
              <InfoIcon />
            </span>
          </p>
        )}
      </div>
      {mode === "trades" ? (
        <TradeList onOpenTrade={onOpenTrade} onNavigate={onNavigate} onRows={onRows} recordingActive={recordingActive} />
      ) : (
        <SummaryView />
      )}
    </section>
  );
}
