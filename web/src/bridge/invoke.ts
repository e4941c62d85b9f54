import { coreEvents, installEventEntry } from "./events";
import { type CommandArgs, type Transport, chooseTransport, failureText } from "./transport";

let transport: Transport | null = null;

// The JSON text each record or list answer was parsed from, so a view can tell that a polled
// answer did not change by comparing texts instead of serialising it again.
const answerTexts = new WeakMap<object, string>();

/** Picks the transport for this page and installs the event entry point. Called once at start. */
export function connectBridge(win: Window = window): void {
  installEventEntry(win, coreEvents);
  transport = chooseTransport(win, (name, payload) => coreEvents.deliver(name, payload));
}

/** Replaces the transport (tests, and the entry before the first call). */
export function setTransport(next: Transport): void {
  transport = next;
}

function current(): Transport {
  if (!transport) connectBridge();
  return transport as Transport;
}

/** Calls a command and resolves with its answer's JSON text. Rejects with the failure text. */
export async function invokeRaw(cmd: string, args: CommandArgs = {}): Promise<string> {
  try {
    return await current().invoke(cmd, args);
  } catch (e) {
    throw failureText(e);
  }
}

/** Calls a command and resolves with its parsed answer. Rejects with the failure text. */
export async function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const text = await invokeRaw(cmd, args);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw `the answer of ${cmd} is not JSON`;
  }
  if (value !== null && typeof value === "object") answerTexts.set(value, text);
  return value as T;
}

/** The JSON text a record or list answer was parsed from, when it came from `invoke`. */
export function answerText(answer: unknown): string | undefined {
  return answer !== null && typeof answer === "object" ? answerTexts.get(answer) : undefined;
}

export type Invoke = <T = unknown>(cmd: string, args?: CommandArgs) => Promise<T>;
