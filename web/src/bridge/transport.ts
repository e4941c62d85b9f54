// How a command call reaches the core. The program serves the page on velto:// and answers
// through the script message handler "velto"; a test build's loopback bridge serves it over
// http and carries the same calls on a WebSocket at "/__bridge". Either way a call is
// {cmd, args}, the answer is the answer's JSON text and a failure is the core's error text.

export type CommandArgs = Record<string, unknown>;

/** An answer the core keeps under a tag, or word that the text the call named is still it. */
export type KeptReply = { text: string; tag?: string; same?: undefined } | { same: string; text?: undefined };

export interface Transport {
  /** Resolves with the answer's JSON text; rejects with the failure text, unchanged. */
  invoke(cmd: string, args: CommandArgs): Promise<string>;
  /**
   * The same call naming the tag of the answer the page holds (if any): a kept answer comes with
   * its tag, and the named one, still current, as `same` instead of its text.
   */
  invokeKept?(cmd: string, args: CommandArgs, known: string | undefined): Promise<KeptReply>;
}

// A reply value from the core: the text alone, or an object {result, tag} or {same}.
function keptReply(answer: unknown): KeptReply {
  if (typeof answer === "string") return { text: answer };
  if (answer !== null && typeof answer === "object") {
    const a = answer as { result?: unknown; tag?: unknown; same?: unknown };
    if (typeof a.same === "string") return { same: a.same };
    if (typeof a.result === "string") return { text: a.result, tag: typeof a.tag === "string" ? a.tag : undefined };
  }
  return { text: JSON.stringify(answer ?? null) };
}

/** Receives each core event: its name and the payload's JSON text. */
export type EventSink = (name: string, payloadText: string) => void;

export interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { velto?: ScriptMessageHandler } };
}

/** The failure text of whatever a transport rejected with. */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === "object" && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

export function webkitTransport(handler: ScriptMessageHandler): Transport {
  const post = (message: object): Promise<KeptReply> => {
    let reply: Promise<unknown>;
    try {
      reply = handler.postMessage(message);
    } catch (e) {
      return Promise.reject(failureText(e));
    }
    return Promise.resolve(reply).then(keptReply, (e: unknown) => Promise.reject(failureText(e)));
  };
  return {
    invoke: (cmd, args) => post({ cmd, args }).then((r) => r.text ?? JSON.stringify(null)),
    // `known` set ("" for none) asks for a tagged reply.
    invokeKept: (cmd, args, known) => post({ cmd, args, known: known ?? "" }),
  };
}

/** A transport for a page that has no way to the core (opened outside the program). */
export function missingTransport(why: string): Transport {
  return { invoke: () => Promise.reject(why) };
}

interface Pending {
  resolve: (reply: KeptReply) => void;
  reject: (text: string) => void;
}

// Frames of the loopback bridge, all JSON:
//   page -> core  {"id": n, "cmd": name, "args": {...}}
//   page -> core  {"id": n, "cmd": name, "args": {...}, "known": tag}  (naming the answer it holds)
//   core -> page  {"id": n, "result": ANSWER} or {"id": n, "error": "<text>"}
//   core -> page  {"id": n, "tag": tag, "result": ANSWER} (a kept answer)
//   core -> page  {"id": n, "same": tag}  (the named answer is still the answer)
//   core -> page  {"event": name, "payload": "<payload JSON text>"}
// ANSWER is the answer's JSON text as the core wrote it, last in its frame: the text is cut out
// rather than the frame parsed, so a list of megabytes is parsed once, by the caller.
const RESULT_START = '{"id":';
const RESULT_KEY = ',"result":';

/** A result frame's id, tag and answer text; undefined for any other frame. */
export function resultFrame(data: string): { id: number; tag?: string; text: string } | undefined {
  if (!data.startsWith(RESULT_START) || !data.endsWith("}")) return undefined;
  // No key before "result" can hold ',"' unescaped, so its first match is the key.
  const at = data.indexOf(RESULT_KEY);
  if (at < 0) return undefined;
  let head: unknown;
  try {
    head = JSON.parse(data.slice(0, at) + "}");
  } catch {
    return undefined;
  }
  const h = head as { id?: unknown; tag?: unknown };
  if (typeof h.id !== "number") return undefined;
  return { id: h.id, tag: typeof h.tag === "string" ? h.tag : undefined, text: data.slice(at + RESULT_KEY.length, -1) };
}

export function socketTransport(url: string, onEvent: EventSink): Transport {
  let socket: WebSocket | null = null;
  let opened = false;
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const waiting: string[] = [];

  const closeAll = (why: string) => {
    socket = null;
    opened = false;
    waiting.length = 0;
    for (const p of pending.values()) p.reject(why);
    pending.clear();
  };

  const onMessage = (data: unknown) => {
    if (typeof data !== "string") return;
    const result = resultFrame(data);
    if (result) {
      const p = pending.get(result.id);
      if (!p) return;
      pending.delete(result.id);
      p.resolve({ text: result.text, tag: result.tag });
      return;
    }
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      console.error("bridge: a frame from the core is not JSON");
      return;
    }
    if (frame === null || typeof frame !== "object") return;
    const f = frame as { id?: unknown; error?: unknown; event?: unknown; payload?: unknown; same?: unknown };
    if (typeof f.event === "string") {
      onEvent(f.event, typeof f.payload === "string" ? f.payload : "null");
      return;
    }
    if (typeof f.id !== "number") return;
    const p = pending.get(f.id);
    if (!p) return;
    pending.delete(f.id);
    if (typeof f.error === "string") p.reject(f.error);
    else if (typeof f.same === "string") p.resolve({ same: f.same });
    else p.resolve({ text: "null" });
  };

  const connect = (): WebSocket => {
    const ws = new WebSocket(url);
    ws.onopen = () => {
      opened = true;
      for (const text of waiting.splice(0)) ws.send(text);
    };
    ws.onmessage = (e: MessageEvent) => onMessage(e.data);
    ws.onclose = () => {
      if (socket === ws) closeAll("the bridge to the core closed");
    };
    return ws;
  };

  // Events flow only while a socket is open, so one is opened at once.
  socket = connect();

  const call = (cmd: string, args: CommandArgs, known: string | undefined): Promise<KeptReply> => {
    if (!socket) socket = connect();
    const id = nextId++;
    const text = JSON.stringify(known === undefined ? { id, cmd, args } : { id, cmd, args, known });
    const ws = socket;
    return new Promise<KeptReply>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (opened) ws.send(text);
      else waiting.push(text);
    });
  };
  return {
    invoke: (cmd, args) => call(cmd, args, undefined).then((r) => r.text ?? "null"),
    // `known` set ("" for none) asks for a tagged reply.
    invokeKept: (cmd, args, known) => call(cmd, args, known ?? ""),
  };
}

/** The transport for where the page was served from. */
export function chooseTransport(win: Window, onEvent: EventSink): Transport {
  const { protocol, host } = win.location;
  if (protocol === "velto:") {
    const handler = (win as unknown as WebKitWindow).webkit?.messageHandlers?.velto;
    return handler ? webkitTransport(handler) : missingTransport("no bridge to the core");
  }
  if (protocol === "http:" || protocol === "https:") {
    const scheme = protocol === "https:" ? "wss:" : "ws:";
    return socketTransport(`${scheme}//${host}/__bridge`, onEvent);
  }
  return missingTransport("no bridge to the core");
}
