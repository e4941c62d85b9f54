// The one arrangement of sources for the whole program: the saved order (a monitor by its device
// path, a window by its process and a keyword of its title) applied to what exists now, and the
// functions that order clips by it, name a feed's place and merge a new arrangement into it.

import type { SourceAlias, SourceOrderEntry, SourceOrderItem } from "../../bridge/types";

/** What ordering reads of a clip. */
export interface OrderClip {
  source_id: string;
  source_label?: string | null;
  process_name?: string | null;
}

const hasText = (v: string | null | undefined): v is string => v !== null && v !== undefined && v !== "";

/** Whether a clip belongs to an item of the effective order. */
export function matchesOrderItem(clip: OrderClip, item: SourceOrderItem): boolean {
  if (item.kind === "monitor") return clip.source_id === item.source_id;
  if (!hasText(item.keyword)) return false;
  if (hasText(clip.process_name) && hasText(item.process_name) && clip.process_name !== item.process_name) return false;
  return (clip.source_label ?? "").toLowerCase().includes(item.keyword.toLowerCase());
}

/** Clips by the first item each matches; unmatched ones after all matched, each group in its given order. */
export function orderClips<T extends OrderClip>(clips: readonly T[], items: readonly SourceOrderItem[]): T[] {
  if (items.length === 0) return [...clips];
  const keyed = clips.map((clip, i) => {
    const at = items.findIndex((item) => matchesOrderItem(clip, item));
    return { clip, key: at >= 0 ? at : items.length + i };
  });
  return keyed.sort((a, b) => a.key - b.key).map((k) => k.clip);
}

/** The saved entries as items, then every live source they don't cover, numbered from 1. */
export function effectiveOrder(
  saved: readonly SourceOrderEntry[],
  live: readonly SourceOrderItem[],
): SourceOrderItem[] {
  const list: Omit<SourceOrderItem, "position">[] = saved.map((entry) =>
    entry.kind === "monitor"
      ? {
          kind: "monitor",
          device_path: entry.device_path,
          process_name: null,
          keyword: null,
          source_id: live.find((l) => l.kind === "monitor" && l.device_path === entry.device_path)?.source_id ?? "",
        }
      : { kind: "window", process_name: entry.process_name, keyword: entry.keyword, device_path: null, source_id: "" },
  );
  const savedMonitorIds = new Set(list.filter((i) => i.kind === "monitor" && i.source_id !== "").map((i) => i.source_id));
  for (const item of live) {
    if (savedMonitorIds.has(item.source_id)) continue;
    if (item.kind === "window") {
      const asClip = { source_id: item.source_id, source_label: item.keyword, process_name: item.process_name };
      if (list.some((l) => l.kind === "window" && matchesOrderItem(asClip, { ...l, position: 0 }))) continue;
    }
    list.push({
      kind: item.kind,
      source_id: item.source_id,
      process_name: item.process_name,
      keyword: item.keyword,
      device_path: item.device_path,
    });
  }
  return list.map((item, i) => ({ position: i + 1, ...item }));
}

/** The entry under which a feed's place is saved, or null when it can't be saved. */
export function feedIdentity(
  clip: OrderClip,
  live: readonly SourceOrderItem[],
  aliases: readonly SourceAlias[] = [],
): SourceOrderEntry | null {
  const monitor = live.find((l) => l.kind === "monitor" && l.source_id === clip.source_id);
  if (monitor) return hasText(monitor.device_path) ? { kind: "monitor", device_path: monitor.device_path } : null;
  const window = live.find(
    (l) => l.kind === "window" && matchesOrderItem(clip, l) && hasText(l.process_name) && hasText(l.keyword),
  );
  if (window) return { kind: "window", process_name: window.process_name as string, keyword: window.keyword as string };
  if (!hasText(clip.source_label)) return null;
  const label = clip.source_label;
  const process = hasText(clip.process_name)
    ? clip.process_name
    : aliases.find((a) => a.kind === "window" && a.nickname === label)?.process_name;
  return hasText(process) ? { kind: "window", process_name: process, keyword: label } : null;
}

export function sameOrderEntry(a: SourceOrderEntry, b: SourceOrderEntry): boolean {
  if (a.kind === "monitor" && b.kind === "monitor") return a.device_path === b.device_path;
  if (a.kind === "window" && b.kind === "window") return a.process_name === b.process_name && a.keyword === b.keyword;
  return false;
}

/**
 * The saved order with the shown feeds in their new order: the places of S that N names take
 * N's entries in N's order, entries new to S come in where they stand in N, and entries of
 * sources this trade doesn't show keep their places.
 */
export function mergeSavedOrder(saved: readonly SourceOrderEntry[], next: readonly SourceOrderEntry[]): SourceOrderEntry[] {
  const marked = saved.map((s) => next.some((n) => sameOrderEntry(n, s)));
  if (!marked.includes(true)) return [...next, ...saved];
  const namesSaved = (n: SourceOrderEntry) => saved.some((s) => sameOrderEntry(n, s));
  const lastMarked = marked.lastIndexOf(true);
  const out: SourceOrderEntry[] = [];
  let at = 0;
  saved.forEach((entry, i) => {
    if (!marked[i]) {
      out.push(entry);
      return;
    }
    while (at < next.length && !namesSaved(next[at] as SourceOrderEntry)) out.push(next[at++] as SourceOrderEntry);
    if (at < next.length) out.push(next[at++] as SourceOrderEntry);
    if (i === lastMarked) while (at < next.length) out.push(next[at++] as SourceOrderEntry);
  });
  return out;
}

/** A label for a source without one: "Monitor 2", "Window", or the id itself. */
export function fallbackFeedLabel(sourceId: string): string {
  const monitor = /^monitor-(\d+)$/i.exec(sourceId);
  if (monitor) return `Monitor ${monitor[1]}`;
  if (/^window[:-]/i.test(sourceId)) return "Window";
  return sourceId;
}

export function feedLabel(clip: { source_id: string; source_label: string | null }): string {
  return hasText(clip.source_label) ? clip.source_label : fallbackFeedLabel(clip.source_id);
}

/** Why a feed without an identity can't be moved. */
export function blockedText(sourceId: string): string {
  return sourceId.startsWith("monitor-")
    ? "This screen is not connected right now, so its position can't be saved"
    : "This feed was recorded before Velto could identify windows, so its position can't be saved";
}

/** A chip dropped on another: out of the list, in at the target's index of the shortened list. */
export function moveChip<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved as T);
  return out;
}

/** A tile dropped on another: out of the order, in front of the tile it was dropped on. */
export function dropTile(ids: readonly string[], dragged: string, target: string): string[] {
  if (dragged === target) return [...ids];
  const out = ids.filter((id) => id !== dragged);
  const at = out.indexOf(target);
  if (at < 0) return [...ids];
  out.splice(at, 0, dragged);
  return out;
}
