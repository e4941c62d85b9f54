import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, flush } from "../test/fakeCore";
import { type EventHandler, EventRegistry, type Unlisten, coreEvents, installEventEntry } from "./events";
import { Subscriptions, useCoreEvent } from "./subscriptions";

describe("EventRegistry", () => {
  it("hands each event's parsed payload to its subscribers until they unsubscribe", async () => {
    const registry = new EventRegistry();
    const seen: unknown[] = [];
    const un = await registry.listen("marker-added", (e) => seen.push(e));
    await registry.listen("clip-added", () => seen.push("other"));
    registry.deliver("marker-added", '{"id":"m1"}');
    un();
    un();
    registry.deliver("marker-added", '{"id":"m2"}');
    expect(seen).toEqual([{ event: "marker-added", payload: { id: "m1" } }]);
    expect(registry.subscriberCount("marker-added")).toBe(0);
  });

  it("a handler that throws does not keep the event from the others", async () => {
    const rethrown: unknown[] = [];
    vi.spyOn(globalThis, "queueMicrotask").mockImplementation((fn) => {
      try {
        fn();
      } catch (e) {
        rethrown.push(e);
      }
    });
    const registry = new EventRegistry();
    const second = vi.fn();
    await registry.listen("clip-added", () => {
      throw new Error("view broke");
    });
    await registry.listen("clip-added", second);
    registry.deliver("clip-added", "null");
    expect(second).toHaveBeenCalledWith({ event: "clip-added", payload: null });
    expect(rethrown).toEqual([new Error("view broke")]);
  });

  it("drops a payload that is not JSON", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const registry = new EventRegistry();
    const handler = vi.fn();
    await registry.listen("x", handler);
    registry.deliver("x", "{");
    expect(handler).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledWith("event x: payload is not JSON");
  });

  it("the shell's entry point delivers to the registry", async () => {
    const registry = new EventRegistry();
    const handler = vi.fn();
    await registry.listen("update://progress", handler);
    installEventEntry(window, registry);
    window.__veltoEvent?.("update://progress", "0.5");
    expect(handler).toHaveBeenCalledWith({ event: "update://progress", payload: 0.5 });
  });
});

describe("the subscription rule", () => {
  it("a subscription that resolves after its owner ended is dropped at once and never runs", async () => {
    const late = deferred<Unlisten>();
    const unlisten = vi.fn();
    let registered: EventHandler | null = null;
    const subs = new Subscriptions((_name, handler) => {
      registered = handler as EventHandler;
      return late.promise;
    });
    const handler = vi.fn();
    subs.listen("clip-added", handler);
    subs.end();
    // An event that slips in before the late answer still reaches nobody.
    (registered as EventHandler | null)?.({ event: "clip-added", payload: null });
    late.resolve(unlisten);
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
  });

  it("ending drops every kept subscription", async () => {
    const registry = new EventRegistry();
    const subs = new Subscriptions((n, h) => registry.listen(n, h));
    const handler = vi.fn();
    subs.listen("clip-added", handler);
    subs.listen("marker-added", handler);
    await flush();
    registry.deliver("clip-added", "null");
    subs.end();
    registry.deliver("clip-added", "null");
    registry.deliver("marker-added", "{}");
    expect(handler).toHaveBeenCalledTimes(1);
    expect(registry.subscriberCount("clip-added") + registry.subscriberCount("marker-added")).toBe(0);
  });

  it.each([
    [undefined, "listen failed:"],
    ["listen clip-added failed:", "listen clip-added failed:"],
  ])("a failed subscription is written to the console (%s)", async (words, expected) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const subs = new Subscriptions(() => Promise.reject("no events here"));
    subs.listen("clip-added", () => {}, words);
    await flush();
    expect(errors).toHaveBeenCalledWith(expected, "no events here");
  });
});

describe("useCoreEvent", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  function Listener({ onEvent }: { onEvent: (payload: unknown) => void }) {
    useCoreEvent("marker-added", (e) => onEvent(e.payload));
    return null;
  }

  it("subscribes while mounted, calls the latest handler, and unsubscribes on unmount", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Listener onEvent={first} />);
    await flush();
    expect(coreEvents.subscriberCount("marker-added")).toBe(1);
    view.rerender(<Listener onEvent={second} />);
    coreEvents.deliver("marker-added", '{"id":"m"}');
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ id: "m" });
    view.unmount();
    expect(coreEvents.subscriberCount("marker-added")).toBe(0);
  });
});
