// Values views read with `useSyncExternalStore`: choices kept in page memory (they outlive the
// views that show them and are lost on reload), and the Review's clock.

import { useSyncExternalStore } from "react";

type Listener = () => void;

/** A value that views read with `useSyncExternalStore`; setting the same value notifies nobody. */
export class PageMemory<T> {
  private listeners = new Set<Listener>();
  constructor(private value: T) {}

  get = (): T => this.value;

  set = (next: T): void => {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const l of [...this.listeners]) l();
  };

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export function usePageMemory<T>(memory: PageMemory<T>): T {
  return useSyncExternalStore(memory.subscribe, memory.get, memory.get);
}
