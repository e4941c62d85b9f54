// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { flush } from "../test/fakeCore";
import { chooseTransport, socketTransport, webkitTransport } from "./transport";

describe("webkitTransport", () => {
  it("posts {cmd, args} and resolves with the answer's text", async () => {
    const postMessage = vi.fn(async () => '{"a":1}');
    const t = webkitTransport({ postMessage });
    await expect(t.invoke("get_settings", { x: 1 })).resolves.toBe('{"a":1}');
    expect(postMessage).toHaveBeenCalledWith({ cmd: "get_settings", args: { x: 1 } });
  });

  it("names the answer held in a kept call, and reads the core's kept and unchanged replies", async () => {
    const replies: unknown[] = ["[0]", { result: "[1]", tag: "k1" }, { same: "k1" }];
    const postMessage = vi.fn(async () => replies.shift());
    const t = webkitTransport({ postMessage });
    await expect(t.invokeKept!("list_trades", {}, undefined)).resolves.toEqual({ text: "[0]" });
    await expect(t.invokeKept!("list_trades", {}, undefined)).resolves.toEqual({ text: "[1]", tag: "k1" });
    await expect(t.invokeKept!("list_trades", {}, "k1")).resolves.toEqual({ same: "k1" });
    expect(postMessage.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      { cmd: "list_trades", args: {}, known: "" },
      { cmd: "list_trades", args: {}, known: "" },
      { cmd: "list_trades", args: {}, known: "k1" },
    ]);
  });

  it.each([
    ["a text", "tag already exists: A"],
    ["an Error", new Error("tag already exists: A")],
    ["a message record", { message: "tag already exists: A" }],
  ])("a rejection with %s reaches the caller as the text alone", async (_what, reason) => {
    const t = webkitTransport({ postMessage: () => Promise.reject(reason) });
    await expect(t.invoke("create_tag", {})).rejects.toBe("tag already exists: A");
  });

  it("a handler that throws at once rejects the call", async () => {
    const t = webkitTransport({
      postMessage: () => {
        throw new Error("gone");
      },
    });
    await expect(t.invoke("x", {})).rejects.toBe("gone");
  });
});

class FakeSocket {
  static last: FakeSocket | null = null;
  static count = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
    FakeSocket.count++;
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.onopen?.();
  }
  // A frame as the core writes it (a text), or one built from a value.
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  close() {
    this.onclose?.();
  }
}

describe("socketTransport", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    FakeSocket.last = null;
    FakeSocket.count = 0;
  });

  function start() {
    vi.stubGlobal("WebSocket", FakeSocket);
    const events: [string, string][] = [];
    const t = socketTransport("ws://127.0.0.1:4000/__bridge", (name, payload) => events.push([name, payload]));
    return { t, events, socket: FakeSocket.last as FakeSocket };
  }

  it("holds calls until the socket opens, then matches answers by id", async () => {
    const { t, socket } = start();
    expect(socket.url).toBe("ws://127.0.0.1:4000/__bridge");
    const a = t.invoke("list_tags", {});
    const b = t.invoke("create_tag", { name: "A", color: "rose" });
    expect(socket.sent).toEqual([]);
    socket.open();
    const frames = socket.sent.map((s) => JSON.parse(s));
    expect(frames).toEqual([
      { id: 1, cmd: "list_tags", args: {} },
      { id: 2, cmd: "create_tag", args: { name: "A", color: "rose" } },
    ]);
    socket.receive({ id: 2, error: "tag already exists: A" });
    socket.receive('{"id":1,"result":[]}');
    await expect(a).resolves.toBe("[]");
    await expect(b).rejects.toBe("tag already exists: A");
  });

  it("names the answer held in a kept call, and reads kept and unchanged answers", async () => {
    const { t, socket } = start();
    socket.open();
    const kept = t.invokeKept!("list_trades", { sortDir: "desc" }, undefined);
    const same = t.invokeKept!("list_trades", { sortDir: "desc" }, "k1");
    const plain = t.invoke("list_trades", { sortDir: "asc" });
    expect(socket.sent.map((s) => JSON.parse(s))).toEqual([
      { id: 1, cmd: "list_trades", args: { sortDir: "desc" }, known: "" },
      { id: 2, cmd: "list_trades", args: { sortDir: "desc" }, known: "k1" },
      { id: 3, cmd: "list_trades", args: { sortDir: "asc" } },
    ]);
    socket.receive('{"id":1,"tag":"k1","result":[1]}');
    socket.receive({ id: 2, same: "k1" });
    socket.receive('{"id":3,"tag":"k2","result":[2]}');
    await expect(kept).resolves.toEqual({ text: "[1]", tag: "k1" });
    await expect(same).resolves.toEqual({ same: "k1" });
    await expect(plain).resolves.toBe("[2]");
  });

  // The answer's text is cut out as the core wrote it, not parsed and written again: the page
  // compares texts to tell an unchanged answer.
  it.each([
    ["its spacing and number forms", '{"id":1,"result":{"p": 1.50, "q":[ ]}}', { text: '{"p": 1.50, "q":[ ]}' }],
    ["a string that reads like the key", '{"id":1,"result":["a,\\"result\\":1","}"]}', { text: '["a,\\"result\\":1","}"]' }],
    ["a tag", '{"id":1,"tag":"k7","result":[3]}', { text: "[3]", tag: "k7" }],
    ["a text that is a string", '{"id":1,"result":"x"}', { text: '"x"' }],
  ])("a result frame keeps %s", async (_what, frame, reply) => {
    const { t, socket } = start();
    socket.open();
    const call = t.invokeKept!("list_trades", {}, undefined);
    socket.receive(frame);
    await expect(call).resolves.toEqual(reply);
  });

  it("hands event frames on with their payload text", () => {
    const { events, socket } = start();
    socket.open();
    socket.receive({ event: "marker-added", payload: '{"id":"m"}' });
    socket.receive({ event: "clip-added", payload: "null" });
    expect(events).toEqual([
      ["marker-added", '{"id":"m"}'],
      ["clip-added", "null"],
    ]);
  });

  it("a closed socket fails what is pending, and the next call opens a new one", async () => {
    const { t, socket } = start();
    socket.open();
    const pending = t.invoke("get_settings", {});
    socket.close();
    await expect(pending).rejects.toBe("the bridge to the core closed");
    const next = t.invoke("get_settings", {});
    const second = FakeSocket.last as FakeSocket;
    expect(second).not.toBe(socket);
    second.open();
    second.receive('{"id":2,"result":{}}');
    await expect(next).resolves.toBe("{}");
  });

  it("ignores frames that are not JSON or answer nothing pending", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { t, socket } = start();
    socket.open();
    const call = t.invoke("x", {});
    socket.onmessage?.({ data: "not json" });
    socket.receive('{"id":99,"result":1}');
    socket.receive('{"id":1,"result":2}');
    await expect(call).resolves.toBe("2");
    expect(errors).toHaveBeenCalledWith("bridge: a frame from the core is not JSON");
  });
});

describe("chooseTransport", () => {
  afterEach(() => vi.unstubAllGlobals());

  const fakeWindow = (protocol: string, host: string, webkit?: unknown) =>
    ({ location: { protocol, host }, webkit }) as unknown as Window;

  it("uses the script message handler on velto://", async () => {
    const postMessage = vi.fn(async () => "true");
    const t = chooseTransport(fakeWindow("velto:", "app", { messageHandlers: { velto: { postMessage } } }), () => {});
    await expect(t.invoke("recording_active", {})).resolves.toBe("true");
  });

  it("fails calls on velto:// without the handler", async () => {
    const t = chooseTransport(fakeWindow("velto:", "app"), () => {});
    await expect(t.invoke("recording_active", {})).rejects.toBe("no bridge to the core");
  });

  it("uses the loopback socket on the test bridge's origin", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    chooseTransport(fakeWindow("http:", "127.0.0.1:40123"), () => {});
    expect(FakeSocket.last?.url).toBe("ws://127.0.0.1:40123/__bridge");
    await flush();
  });

  it("has no way to the core from a file", async () => {
    const t = chooseTransport(fakeWindow("file:", ""), () => {});
    await expect(t.invoke("x", {})).rejects.toBe("no bridge to the core");
  });
});
