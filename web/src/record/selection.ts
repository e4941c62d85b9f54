// The Record tab's sources as the selection names them, and how the selection follows the
// lists the core reports.

import type { MonitorListItem, SourceOrderEntry, SourceOrderItem, WindowListItem } from "../bridge/types";
import type { SelectedSource } from "../recording/recordingState";

export const monitorSourceId = (m: Pick<MonitorListItem, "index">) => `monitor-${m.index}`;
export const windowSourceId = (w: Pick<WindowListItem, "hwnd">) => `window:${w.hwnd}`;

/** The lists one answer brought; a list left out was not asked again and its entries stay. */
export interface LiveLists {
  monitors?: readonly MonitorListItem[];
  windows?: readonly WindowListItem[];
}

/**
 * The selection after a look at the live sources: labels follow the live names, a window that
 * is gone leaves at once, a monitor only at its second look in a row without it. Returns the
 * very same selection when nothing changed.
 */
export function reconcileSelection(selection: SelectedSource[], live: LiveLists): SelectedSource[] {
  const names = new Map<string, string>();
  for (const m of live.monitors ?? []) names.set(monitorSourceId(m), m.name);
  for (const w of live.windows ?? []) names.set(windowSourceId(w), w.title);
  let changed = false;
  const out: SelectedSource[] = [];
  for (const entry of selection) {
    const looked = entry.kind === "monitor" ? live.monitors : entry.kind === "window" ? live.windows : undefined;
    if (looked === undefined) {
      out.push(entry);
      continue;
    }
    const name = names.get(entry.id);
    if (name !== undefined) {
      if (name === entry.label && entry.missCount === undefined) out.push(entry);
      else {
        out.push({ id: entry.id, label: name, kind: entry.kind });
        changed = true;
      }
      continue;
    }
    changed = true;
    if (entry.kind === "monitor" && entry.missCount === undefined) out.push({ ...entry, missCount: 1 });
  }
  return changed ? out : selection;
}

/** The selection with one source ticked or unticked. */
export function toggleSource(selection: SelectedSource[], source: SelectedSource): SelectedSource[] {
  return selection.some((s) => s.id === source.id)
    ? selection.filter((s) => s.id !== source.id)
    : [...selection, source];
}

/** The selection in the feed order's places; ids it does not name follow in selection order. */
export function orderSelection(selection: readonly SelectedSource[], order: readonly SourceOrderItem[]): SelectedSource[] {
  const keyed = selection.map((source, i) => {
    const at = order.findIndex((item) => item.source_id === source.id);
    return { source, key: at >= 0 ? at : order.length + i };
  });
  return keyed.sort((a, b) => a.key - b.key).map((k) => k.source);
}

/** Where a selected source's place is saved, or null when the live source can't be identified. */
export function orderEntryOf(
  id: string,
  monitors: readonly MonitorListItem[],
  windows: readonly WindowListItem[],
): SourceOrderEntry | null {
  const monitor = monitors.find((m) => monitorSourceId(m) === id);
  if (monitor) return monitor.device_path ? { kind: "monitor", device_path: monitor.device_path } : null;
  const window = windows.find((w) => windowSourceId(w) === id);
  if (window && window.process_name !== "" && window.title !== "")
    return { kind: "window", process_name: window.process_name, keyword: window.title };
  return null;
}
