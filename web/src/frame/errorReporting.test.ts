import { afterEach, describe, expect, it, vi } from "vitest";
import { flush } from "../test/fakeCore";
import { errorEventReport, installErrorReporting, rejectionReport } from "./errorReporting";

describe("what a script error reports", () => {
  const withStack = Object.assign(new Error("boom"), { stack: "Error: boom\n    at view.tsx:3" });

  it.each([
    ["message and error", { message: "Uncaught Error: boom", error: withStack }, ["Uncaught Error: boom", withStack.stack]],
    ["error without a stack", { message: "x", error: { toString: (): string => "odd" } }, ["x", null]],
    ["error alone", { message: "", error: "thrown text" }, ["thrown text", null]],
    ["neither", { message: "", error: null }, ["window error", null]],
  ])("error event with %s", (_what, init, expected) => {
    expect(errorEventReport(new ErrorEvent("error", init))).toEqual(expected);
  });

  it.each([
    ["an Error", withStack, ["boom", withStack.stack]],
    ["a text", "x", ["x", null]],
    ["no reason", undefined, ["unhandledrejection", null]],
    ["null", null, ["unhandledrejection", null]],
    ["a record with a message", { message: 42 }, ["42", null]],
    ["a number", 7, ["7", null]],
  ])("rejection with %s", (_what, reason, expected) => {
    expect(rejectionReport(reason)).toEqual(expected);
  });
});

describe("installErrorReporting", () => {
  let uninstall = () => {};
  afterEach(() => uninstall());

  it("reports each event once, through reportJsError", () => {
    const report = vi.fn(async () => null);
    uninstall = installErrorReporting(report);
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught TypeError: x is undefined" }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.defineProperty(rejection, "reason", { value: "x" });
    window.dispatchEvent(rejection);
    expect(report.mock.calls).toEqual([
      ["Uncaught TypeError: x is undefined", null],
      ["x", null],
    ]);
  });

  it("installs once", () => {
    const report = vi.fn(async () => null);
    uninstall = installErrorReporting(report);
    installErrorReporting(report);
    window.dispatchEvent(new ErrorEvent("error", { message: "once" }));
    expect(report).toHaveBeenCalledTimes(1);
  });

  it("a failing report writes nothing and raises nothing", async () => {
    const spies = (["error", "warn", "log"] as const).map((m) => vi.spyOn(console, m));
    uninstall = installErrorReporting(() => Promise.reject("crashes folder is read-only"));
    window.dispatchEvent(new ErrorEvent("error", { message: "a" }));
    uninstall();
    uninstall = installErrorReporting(() => {
      throw new Error("no bridge");
    });
    window.dispatchEvent(new ErrorEvent("error", { message: "b" }));
    await flush(5);
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });
});
