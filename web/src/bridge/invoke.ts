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

// The trade list is asked for again every few seconds and can run to megabytes: an answer whose
// text is the last one's for the same call is the value parsed from that text, not parsed again
// (the views treat answers as read-only). Where the transport carries the core's tags, the call
// names the tag of the text held, and the core answers that it is still the answer instead of
// sending it again. An entry lasts while its value is in use.
const REUSED_ANSWERS = new Set(["list_trades"]);
const lastAnswers = new Map<string, { text: string; tag?: string; value: WeakRef<object> }>();
const forget = new FinalizationRegistry<string>((key) => {
  if (lastAnswers.get(key)?.value.deref() === undefined) lastAnswers.delete(key);
});

/** Calls a command and resolves with its parsed answer. Rejects with the failure text. */
export async function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const key = REUSED_ANSWERS.has(cmd) ? `${cmd} ${JSON.stringify(args)}` : undefined;
  const via = current();
  let text: string;
  let tag: string | undefined;
  if (key !== undefined && via.invokeKept) {
    const last = lastAnswers.get(key);
    // Held here, so that the value named cannot be collected while the call is out.
    const held = last?.tag !== undefined ? last.value.deref() : undefined;
    let reply;
    try {
      reply = await via.invokeKept(cmd, args, held !== undefined ? last?.tag : undefined);
    } catch (e) {
      throw failureText(e);
    }
    if (reply.same !== undefined) {
      if (held !== undefined && reply.same === last?.tag) return held as T;
      throw `the answer of ${cmd} named a text this page does not hold`;
    }
    text = reply.text;
    tag = reply.tag;
  } else {
    text = await invokeRaw(cmd, args);
  }
  if (key !== undefined) {
    const last = lastAnswers.get(key);
    const value = last !== undefined && last.text === text ? last.value.deref() : undefined;
    if (value !== undefined) {
      // The same text kept anew (a write that left the list as it was) is named by its new tag.
      last!.tag = tag;
      return value as T;
    }
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw `the answer of ${cmd} is not JSON`;
  }
  if (value !== null && typeof value === "object") {
    answerTexts.set(value, text);
    if (key !== undefined) {
      lastAnswers.set(key, { text, tag, value: new WeakRef(value) });
      forget.register(value, key);
    }
  }
  return value as T;
}

/** The JSON text a record or list answer was parsed from, when it came from `invoke`. */
export function answerText(answer: unknown): string | undefined {
  return answer !== null && typeof answer === "object" ? answerTexts.get(answer) : undefined;
}

export type Invoke = <T = unknown>(cmd: string, args?: CommandArgs) => Promise<T>;
