// A feed tile's zoom and pan, and the view preferences stored per source id (not per trade):
// a zoom of monitor-1 applies to every trade's feed of monitor-1, and so does a volume.

export interface FeedZoom {
  scale: number;
  /** The picture's shift as a fraction of the tile's width and height. */
  fx: number;
  fy: number;
}

export const DEFAULT_ZOOM: Readonly<FeedZoom> = Object.freeze({ scale: 1, fx: 0, fy: 0 });
export const MAX_ZOOM = 8;

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));
// A negative zero becomes zero.
const plain = (v: number) => v + 0;

export const isZoomed = (z: FeedZoom) => z.scale !== 1;

/** Scale within [1, 8]; the shift limited so the picture's edge never comes inside the tile. */
export function normalizeZoom(scale: number, fx: number, fy: number): FeedZoom {
  const s = clamp(scale, 1, MAX_ZOOM);
  const m = (s - 1) / 2;
  return { scale: s, fx: plain(clamp(fx, -m, m)), fy: plain(clamp(fy, -m, m)) };
}

/** Zooms by `factor` keeping the picture point under the anchor (fractions of the tile) in place. */
export function zoomAt(z: FeedZoom, factor: number, x: number, y: number): FeedZoom {
  if (!Number.isFinite(factor) || !Number.isFinite(x) || !Number.isFinite(y)) return z;
  const s = clamp(z.scale * factor, 1, MAX_ZOOM);
  const u = x - 0.5;
  const v = y - 0.5;
  return normalizeZoom(s, u - ((u - z.fx) / z.scale) * s, v - ((v - z.fy) / z.scale) * s);
}

export function panBy(z: FeedZoom, dx: number, dy: number): FeedZoom {
  if (!Number.isFinite(dx) || !Number.isFinite(dy)) return z;
  return normalizeZoom(z.scale, z.fx + dx, z.fy + dy);
}

const zoomKey = (sourceId: string) => `vx.review.zoom.${sourceId}`;
const volumeKey = (sourceId: string) => `velto.audio.volume.${sourceId}`;

export function loadZoom(sourceId: string): FeedZoom {
  try {
    const text = localStorage.getItem(zoomKey(sourceId));
    if (!text) return { ...DEFAULT_ZOOM };
    const v = JSON.parse(text) as Partial<Record<keyof FeedZoom, unknown>> | null;
    const { scale, fx, fy } = v ?? {};
    if ([scale, fx, fy].every((n) => typeof n === "number" && Number.isFinite(n)))
      return normalizeZoom(scale as number, fx as number, fy as number);
  } catch {
    // Unreadable counts as the default.
  }
  return { ...DEFAULT_ZOOM };
}

/** Stores the zoom, or removes the key at the default. */
export function saveZoom(sourceId: string, z: FeedZoom): void {
  try {
    if (z.scale === 1 && z.fx === 0 && z.fy === 0) localStorage.removeItem(zoomKey(sourceId));
    else localStorage.setItem(zoomKey(sourceId), JSON.stringify({ scale: z.scale, fx: z.fx, fy: z.fy }));
  } catch {
    // Storage refused: the zoom still shows.
  }
}

export function loadVolume(sourceId: string): number {
  try {
    const text = localStorage.getItem(volumeKey(sourceId));
    if (text === null || text.trim() === "") return 1;
    const v = Number(text);
    return Number.isFinite(v) ? clamp(v, 0, 1) : 1;
  } catch {
    return 1;
  }
}

export function saveVolume(sourceId: string, volume: number): void {
  try {
    localStorage.setItem(volumeKey(sourceId), String(clamp(volume, 0, 1)));
  } catch {
    // Storage refused: the volume still applies.
  }
}
