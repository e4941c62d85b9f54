import { useCallback, useEffect, useRef } from "react";
import { shell } from "../../bridge/shell";
import type { ClipRef } from "../../bridge/types";
import { feedLabel } from "./feedOrder";
import { DEFAULT_ZOOM, type FeedZoom, isZoomed, panBy, zoomAt } from "./zoom";

export interface FeedDrag {
  /** Why the feed can't be moved, or null when it can. */
  blocked: string | null;
  onStart: () => void;
  onDrop: () => void;
}

export interface FeedPlayerProps {
  clip: ClipRef;
  feedNo: number;
  hidden: boolean;
  failed: boolean;
  onError: () => void;
  videoRef: (el: HTMLVideoElement | null) => void;
  zoom: FeedZoom;
  onZoomChange: (zoom: FeedZoom) => void;
  drag?: FeedDrag;
}

const WHEEL_IN = 1.25;
const WHEEL_OUT = 0.8;
// A window drag resizes the tile on every frame; the picture is asked for once it rests.
const REPAINT_AFTER_MS = 150;

// Far less than a frame, and not nothing: WebKit skips a seek to the very position it stands at.
const NUDGE_S = 0.001;

/**
 * WebKitGTK drops a paused video's picture when its box changes size (a window resize, the
 * side panel folding, a hidden tile shown) and paints black until a new frame arrives, which a
 * paused element never gets by itself; a seek to where it stands decodes that frame again.
 */
export function representPaused(v: HTMLVideoElement): void {
  if (!v.paused || v.seeking || v.readyState < 2) return;
  const t = v.currentTime;
  v.currentTime = Number.isFinite(v.duration) && t + NUDGE_S > v.duration ? Math.max(0, t - NUDGE_S) : t + NUDGE_S;
}

/** One video feed: its picture (zoomable and pannable), label, failure and drag handle. */
export function FeedPlayer({ clip, feedNo, hidden, failed, onError, videoRef, zoom, onZoomChange, drag }: FeedPlayerProps) {
  const tile = useRef<HTMLDivElement>(null);
  const latest = useRef({ zoom, onZoomChange });
  useEffect(() => {
    latest.current = { zoom, onZoomChange };
  });
  const pan = useRef<{ x: number; y: number } | null>(null);
  const video = useRef<HTMLVideoElement | null>(null);
  const attachVideo = useCallback(
    (el: HTMLVideoElement | null) => {
      video.current = el;
      videoRef(el);
    },
    [videoRef],
  );

  useEffect(() => {
    const el = tile.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let size: string | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      if (!box) return;
      const now = `${Math.round(box.width)}x${Math.round(box.height)}`;
      const before = size;
      size = now;
      // The first report is the tile's size when it came.
      if (before === null || before === now) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (video.current) representPaused(video.current);
      }, REPAINT_AFTER_MS);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      clearTimeout(timer);
    };
  }, []);

  // The page must not scroll under a zooming wheel, so the listener can't be passive.
  useEffect(() => {
    const el = tile.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const rect = el.getBoundingClientRect();
      if (rect.width <= 0 || rect.height <= 0) return;
      e.preventDefault();
      const { zoom: z, onZoomChange: change } = latest.current;
      const factor = e.deltaY < 0 ? WHEEL_IN : WHEEL_OUT;
      change(zoomAt(z, factor, (e.clientX - rect.left) / rect.width, (e.clientY - rect.top) / rect.height));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const zoomed = isZoomed(zoom);
  const label = feedLabel(clip);
  const canDrag = drag !== undefined && drag.blocked === null;
  let cls = "feed-tile";
  if (zoomed) cls += " is-zoomed";

  return (
    <div
      ref={tile}
      className={cls}
      hidden={hidden}
      title={zoomed ? "Drag to pan · scroll to zoom · double-click to reset" : "Scroll to zoom"}
      onDoubleClick={() => onZoomChange({ ...DEFAULT_ZOOM })}
      onPointerDown={(e) => {
        if (e.button !== 0 || !zoomed) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        pan.current = { x: e.clientX, y: e.clientY };
        e.currentTarget.classList.add("is-panning");
      }}
      onPointerMove={(e) => {
        const from = pan.current;
        if (!from || e.buttons !== 1) return;
        const rect = e.currentTarget.getBoundingClientRect();
        if (rect.width <= 0 || rect.height <= 0) return;
        pan.current = { x: e.clientX, y: e.clientY };
        onZoomChange(panBy(zoom, (e.clientX - from.x) / rect.width, (e.clientY - from.y) / rect.height));
      }}
      onPointerUp={(e) => {
        pan.current = null;
        e.currentTarget.classList.remove("is-panning");
      }}
      onPointerCancel={(e) => {
        pan.current = null;
        e.currentTarget.classList.remove("is-panning");
      }}
      onDragOver={(e) => {
        if (drag) e.preventDefault();
      }}
      onDrop={(e) => {
        if (!drag) return;
        e.preventDefault();
        drag.onDrop();
      }}
    >
      <div
        className="feed-picture"
        style={{ transform: `translate(${zoom.fx * 100}%, ${zoom.fy * 100}%) scale(${zoom.scale})` }}
      >
        <video
          ref={attachVideo}
          className="feed-video"
          src={shell.assetUrl(clip.path)}
          aria-label={clip.label}
          muted
          playsInline
          preload="auto"
          onError={onError}
        />
      </div>
      {failed && (
        <div className="feed-failed" role="alert">
          <span aria-hidden="true">⚠</span> Clip file missing or unreadable
        </div>
      )}
      {zoomed && (
        <span className="feed-zoom-badge" title="This feed is cropped — double-click to reset">
          {zoom.scale.toFixed(1)}×
        </span>
      )}
      <span
        className={`feed-handle${canDrag ? " is-draggable" : ""}`}
        draggable={canDrag}
        title={drag ? (drag.blocked ?? "Drag onto another feed to reorder") : undefined}
        onDragStart={(e) => {
          if (!canDrag) return;
          e.dataTransfer.effectAllowed = "move";
          e.dataTransfer.setData("text/plain", clip.source_id);
          drag?.onStart();
        }}
      >
        {canDrag && (
          <span className="feed-grip" aria-hidden="true">
            ⠿
          </span>
        )}
        Feed {feedNo}
      </span>
      <span className="feed-chyron">
        <span className="feed-dot" aria-hidden="true" />
        {label}
      </span>
    </div>
  );
}
