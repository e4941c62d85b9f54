// @vitest-environment node
import { describe, expect, it } from "vitest";
import { answerText, invoke, invokeRaw, setTransport } from "./invoke";

describe("invoke", () => {
  it("parses the answer and remembers the text of records and lists", async () => {
    const text = '[{"id":"a","name":"A","color":"rose"}]';
    setTransport({ invoke: async () => text });
    const tags = await invoke<unknown[]>("list_tags");
    expect(tags).toEqual([{ id: "a", name: "A", color: "rose" }]);
    expect(answerText(tags)).toBe(text);
    expect(answerText([])).toBeUndefined();
    expect(answerText(null)).toBeUndefined();
  });

  it("answers plain values", async () => {
    setTransport({ invoke: async (cmd) => (cmd === "tag_usage" ? "3" : "null") });
    await expect(invoke("tag_usage", { id: "x" })).resolves.toBe(3);
    await expect(invoke("delete_tag", { id: "x" })).resolves.toBeNull();
    await expect(invokeRaw("tag_usage", { id: "x" })).resolves.toBe("3");
  });

  it("rejects with the core's text unchanged, and names a broken answer", async () => {
    setTransport({
      invoke: async (cmd) => {
        if (cmd === "bad") return "{oops";
        throw new Error("Command List_tags not found");
      },
    });
    await expect(invoke("List_tags")).rejects.toBe("Command List_tags not found");
    await expect(invoke("bad")).rejects.toBe("the answer of bad is not JSON");
  });

  it("hands back the trade list already parsed when the same call's answer text has not changed", async () => {
    let text = '[{"id":"t1"}]';
    setTransport({ invoke: async () => text });
    const args = { filter: {}, sortKey: "time", sortDir: "desc" };
    const first = await invoke<unknown[]>("list_trades", args);
    expect(await invoke("list_trades", { ...args })).toBe(first);
    // Another call, a changed text, and answers of other commands are parsed afresh.
    const other = await invoke("list_trades", { ...args, sortDir: "asc" });
    expect(other).not.toBe(first);
    expect(other).toEqual(first);
    text = '[{"id":"t2"}]';
    const changed = await invoke("list_trades", args);
    expect(changed).toEqual([{ id: "t2" }]);
    expect(answerText(changed)).toBe(text);
    expect(await invoke("list_tags")).not.toBe(await invoke("list_tags"));
  });

  it("names the kept answer it holds, so an unchanged list is not sent again", async () => {
    // The core as the transport sees it: the text it keeps and the tag it is kept under.
    const core = { text: '[{"id":"t1"}]', tag: "k1" };
    const known: (string | undefined)[] = [];
    setTransport({
      invoke: async () => {
        throw "only kept calls are expected";
      },
      invokeKept: async (_cmd, _args, k) => {
        known.push(k);
        return k === core.tag ? { same: k } : { text: core.text, tag: core.tag };
      },
    });
    const args = { filter: {}, sortKey: "kept", sortDir: "desc" };
    const first = await invoke<unknown[]>("list_trades", args);
    expect(await invoke("list_trades", args)).toBe(first);
    // The same text kept anew: the value stays, and the next call names the new tag.
    core.tag = "k2";
    expect(await invoke("list_trades", args)).toBe(first);
    expect(await invoke("list_trades", args)).toBe(first);
    core.text = '[{"id":"t2"}]';
    core.tag = "k3";
    const changed = await invoke("list_trades", args);
    expect(changed).toEqual([{ id: "t2" }]);
    expect(known).toEqual([undefined, "k1", "k1", "k2", "k2"]);
    // Word of an unchanged text the page never held is a fault, not an empty list.
    setTransport({ invoke: async () => "[]", invokeKept: async () => ({ same: "k9" }) });
    await expect(invoke("list_trades", { ...args, sortDir: "asc" })).rejects.toBe(
      "the answer of list_trades named a text this page does not hold",
    );
  });
});
