// The one way a view subscribes to core events, so that no handler outlives its view: a
// subscription that resolves after the view ended is dropped at once, and ending the view
// drops every subscription it kept.

import { useEffect, useRef } from "react";
import { type CoreEvent, type EventHandler, type Unlisten, coreEvents } from "./events";
import type { CoreEventName, CoreEvents } from "./types";

export type Listen = <T>(name: string, handler: EventHandler<T>) => Promise<Unlisten>;

const defaultListen: Listen = (name, handler) => coreEvents.listen(name, handler);

export class Subscriptions {
  private ended = false;
  private readonly kept: Unlisten[] = [];

  constructor(private readonly listenFn: Listen = defaultListen) {}

  /** Subscribes while this owner lives; a failure is written to the console with `failureWords`. */
  listen<N extends CoreEventName>(
    name: N,
    handler: (event: CoreEvent<CoreEvents[N]>) => void,
    failureWords = "listen failed:",
  ): void {
    let pending: Promise<Unlisten>;
    try {
      pending = this.listenFn<CoreEvents[N]>(name, (event) => {
        if (!this.ended) handler(event);
      });
    } catch (e) {
      console.error(failureWords, e);
      return;
    }
    pending.then(
      (unlisten) => {
        if (this.ended) unlisten();
        else this.kept.push(unlisten);
      },
      (e: unknown) => console.error(failureWords, e),
    );
  }

  /** Ends the owner: every kept subscription is dropped, later ones at once. */
  end(): void {
    this.ended = true;
    for (const unlisten of this.kept.splice(0)) unlisten();
  }

  get isEnded(): boolean {
    return this.ended;
  }
}

/**
 * Subscribes the component to a core event while it is mounted. The latest `handler` is
 * called; changing it does not subscribe again.
 */
export function useCoreEvent<N extends CoreEventName>(
  name: N,
  handler: (event: CoreEvent<CoreEvents[N]>) => void,
  failureWords = "listen failed:",
  listenFn: Listen = defaultListen,
): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const subs = new Subscriptions(listenFn);
    subs.listen(name, (event) => latest.current(event), failureWords);
    return () => subs.end();
  }, [name, failureWords, listenFn]);
}
