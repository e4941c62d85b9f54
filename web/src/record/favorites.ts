// Favourite sources and source nicknames: the list operations the Record and Settings tabs share,
// and the records made from a live monitor or window.

import type { Favorite, MonitorListItem, SourceAlias, WindowListItem } from "../bridge/types";

/** One live source as a favourite is matched against it. */
export type FavoriteProbe = { kind: "monitor"; index: number } | { kind: "window"; processName: string; title: string };

export const monitorProbe = (m: MonitorListItem): FavoriteProbe => ({ kind: "monitor", index: m.index });
export const windowProbe = (w: WindowListItem): FavoriteProbe => ({
  kind: "window",
  processName: w.process_name,
  title: w.title,
});

function matches(f: Favorite, probe: FavoriteProbe): boolean {
  if (f.kind !== probe.kind) return false;
  if (probe.kind === "monitor") return f.monitor_index === probe.index;
  const process = f.process_name ?? "";
  if (process === "" || process.toLowerCase() !== (probe.processName ?? "").toLowerCase()) return false;
  const keyword = (f.keyword ?? "").toLowerCase();
  return keyword === "" || probe.title.toLowerCase().includes(keyword);
}

export function findFavorite(list: readonly Favorite[], probe: FavoriteProbe): Favorite | undefined {
  return list.find((f) => matches(f, probe));
}

export function isFavorite(list: readonly Favorite[], probe: FavoriteProbe): boolean {
  return findFavorite(list, probe) !== undefined;
}

export function addFavorite(list: readonly Favorite[], favorite: Favorite): Favorite[] {
  return [...list, favorite];
}

export function removeFavorite(list: readonly Favorite[], id: string): Favorite[] {
  return list.filter((f) => f.id !== id);
}

export function updateFavorite(list: readonly Favorite[], id: string, patch: Partial<Omit<Favorite, "id">>): Favorite[] {
  return list.map((f) => (f.id === id ? { ...f, ...patch } : f));
}

/** A random version-4 UUID; getRandomValues also works where randomUUID is withheld. */
export function newUuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = ((b[6] as number) & 0x0f) | 0x40;
  b[8] = ((b[8] as number) & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function favoriteFromMonitor(m: MonitorListItem): Favorite {
  return {
    id: newUuid(),
    kind: "monitor",
    label: m.name,
    monitor_index: m.index,
    monitor_path: m.device_path ?? null,
    process_name: null,
    keyword: null,
  };
}

export function favoriteFromWindow(w: WindowListItem): Favorite {
  return {
    id: newUuid(),
    kind: "window",
    label: w.title,
    monitor_index: null,
    monitor_path: null,
    process_name: w.process_name,
    keyword: w.title,
  };
}

/** The star of a row: removes the favourite that matches it, else adds one made from it. */
export function toggleFavorite(list: readonly Favorite[], probe: FavoriteProbe, make: () => Favorite): Favorite[] {
  const found = findFavorite(list, probe);
  return found ? removeFavorite(list, found.id) : addFavorite(list, make());
}

export function monitorAliasOf(m: MonitorListItem, nickname: string): SourceAlias {
  return {
    id: "",
    kind: "monitor",
    process_name: null,
    keyword: null,
    monitor_index: m.index,
    monitor_path: m.device_path,
    nickname,
  };
}

export function windowAliasOf(w: WindowListItem, nickname: string): SourceAlias {
  return {
    id: "",
    kind: "window",
    process_name: w.process_name,
    keyword: w.title,
    monitor_index: null,
    monitor_path: null,
    nickname,
  };
}
