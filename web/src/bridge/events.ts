// Core events. The shell hands every event to the page as
// window.__veltoEvent(name, payloadJsonText); the page keeps the subscriptions itself.

/** What a handler receives: the event's name and its payload. */
export interface CoreEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;
export type Unlisten = () => void;

export class EventRegistry {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  /** Subscribes `handler` to `name`; resolves to the operation that removes it again. */
  listen<T>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
    const h = handler as EventHandler;
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(h);
    let removed = false;
    const unlisten = () => {
      if (removed) return;
      removed = true;
      const current = this.handlers.get(name);
      current?.delete(h);
      if (current?.size === 0) this.handlers.delete(name);
    };
    return Promise.resolve(unlisten);
  }

  /** Hands one event to every handler subscribed to its name. */
  deliver(name: string, payloadText: string): void {
    const set = this.handlers.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      console.error(`event ${name}: payload is not JSON`);
      return;
    }
    // A copy: a handler may unsubscribe itself or others while the event is handed out.
    for (const handler of [...set]) {
      try {
        handler({ event: name, payload });
      } catch (e) {
        // One failing handler must not keep the event from the others; the error still
        // reaches the window's error reporting.
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }

  subscriberCount(name: string): number {
    return this.handlers.get(name)?.size ?? 0;
  }
}

export const coreEvents = new EventRegistry();

declare global {
  interface Window {
    __veltoEvent?: (name: string, payloadText: string) => void;
  }
}

/** Installs the entry point through which the shell delivers events. */
export function installEventEntry(win: Window, registry: EventRegistry = coreEvents): void {
  win.__veltoEvent = (name, payloadText) => registry.deliver(String(name), String(payloadText));
}
