import type { FootageSource, Marker } from "../bridge/types";
import { footageExpiredAt } from "./clipRange";
import { clockText, trackPercent } from "./timeAxis";

export interface MarkerStripProps {
  markers: readonly Marker[];
  dayStart: number;
  sources: readonly FootageSource[];
  onPick: (marker: Marker) => void;
  onDelete: (marker: Marker) => void;
}

function pinTitle(marker: Marker, ts: number, expired: boolean): string {
  const note = marker.note ? ` — ${marker.note}` : "";
  const ending = expired ? " (footage expired)" : marker.clipped ? " (clipped)" : "";
  return `${clockText(ts)}${note}${ending}`;
}

/** The day's markers above the rows; a pin whose footage is gone can't be picked, only deleted. */
export function MarkerStrip({ markers, dayStart, sources, onPick, onDelete }: MarkerStripProps) {
  return (
    <div className="tl-strip" role="group" aria-label="Markers">
      {markers.map((marker) => {
        const ts = Date.parse(marker.ts);
        const expired = footageExpiredAt(ts, sources);
        const face = expired ? "expired" : marker.clipped ? "clipped" : "normal";
        const title = pinTitle(marker, ts, expired);
        return (
          <div
            key={marker.id}
            className={`tl-pin tl-pin--${face}`}
            data-testid="tl-pin"
            style={{ left: `${trackPercent(ts, dayStart)}%` }}
          >
            <button
              type="button"
              className="tl-pin-flag"
              title={title}
              aria-label={title}
              aria-disabled={expired || undefined}
              tabIndex={expired ? -1 : undefined}
              onClick={() => {
                if (!expired) onPick(marker);
              }}
            >
              <span aria-hidden="true">⚑</span>
              {marker.clipped && <span className="tl-pin-check">✓</span>}
            </button>
            <button type="button" className="tl-pin-delete" aria-label="Delete marker" onClick={() => onDelete(marker)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
