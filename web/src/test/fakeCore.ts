// A stand-in core for tests: answers commands from handlers, records every call, and lets a
// test hold an answer back until it chooses to settle it.

import { setTransport } from "../bridge/invoke";
import type { CommandArgs } from "../bridge/transport";

export interface Call {
  cmd: string;
  args: CommandArgs;
}

/**
 * An answer value, or a failure: throw a string from the handler to fail with that text. A
 * `JsonText` answer is handed over as that exact text, the way the core writes it.
 */
export type Handler = (args: CommandArgs) => unknown;

/** An answer given as the JSON text itself (see coreRecords.ts for the core's writers). */
export class JsonText {
  constructor(readonly text: string) {}
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeCore {
  calls: Call[];
  callsOf: (cmd: string) => Call[];
  /** Argument records of every `track_event` call. */
  tracked: () => CommandArgs[];
  on: (cmd: string, handler: Handler) => void;
}

export function installFakeCore(handlers: Record<string, Handler> = {}): FakeCore {
  const table = new Map(Object.entries(handlers));
  const calls: Call[] = [];
  setTransport({
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = table.get(cmd);
      if (!handler) {
        // Usage events are fire and forget: answer them unless a test says otherwise.
        if (cmd === "track_event") return "null";
        throw `no answer for ${cmd} in this test`;
      }
      const value = await handler(args);
      if (value instanceof JsonText) return value.text;
      return JSON.stringify(value ?? null);
    },
  });
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    tracked: () => calls.filter((c) => c.cmd === "track_event").map((c) => c.args),
    on: (cmd, handler) => table.set(cmd, handler),
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 3): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
