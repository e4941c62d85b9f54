import { useEffect } from "react";
import { act, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type ToastApi, ToastProvider, useToast } from "./toast";

let api: ToastApi;
function Grab() {
  const value = useToast();
  useEffect(() => {
    api = value;
  });
  return null;
}

function setup() {
  render(
    <ToastProvider>
      <Grab />
    </ToastProvider>,
  );
  return screen.getByRole("region", { name: "Notifications" });
}

describe("toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows an info toast by default and removes it after 4000 ms", () => {
    const region = setup();
    expect(region).toHaveAttribute("aria-live", "polite");
    act(() => void api.show("Saved"));
    expect(region).toHaveTextContent("ℹSaved×");
    act(() => vi.advanceTimersByTime(3999));
    expect(region).toHaveTextContent("Saved");
    act(() => vi.advanceTimersByTime(1));
    expect(region).toBeEmptyDOMElement();
  });

  it("keeps each toast by its own duration, newest last, the same text twice", () => {
    const region = setup();
    act(() => {
      api.show("Couldn't save — disk full", "error", 6000);
      api.show("Done", "success");
      api.show("Done", "success");
    });
    const toasts = () => [...region.querySelectorAll(".toast")].map((t) => t.textContent);
    expect(toasts()).toEqual(["✕Couldn't save — disk full×", "✓Done×", "✓Done×"]);
    act(() => vi.advanceTimersByTime(4000));
    expect(toasts()).toEqual(["✕Couldn't save — disk full×"]);
    act(() => vi.advanceTimersByTime(2000));
    expect(toasts()).toEqual([]);
  });

  it("counts ids up and dismisses by id or by its button", () => {
    const region = setup();
    let a = 0;
    let b = 0;
    act(() => {
      a = api.show("first", "warn");
      b = api.show("second");
    });
    expect(b).toBe(a + 1);
    expect(region.querySelector(".toast--warn .toast-icon")).toHaveTextContent("⚠");
    act(() => api.dismiss(a));
    act(() => api.dismiss(a));
    expect(region).not.toHaveTextContent("first");
    act(() => within(region).getByRole("button", { name: "Dismiss" }).click());
    expect(region).toBeEmptyDOMElement();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("cancels pending timers when the provider ends", () => {
    const view = render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    act(() => void api.show("x"));
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Grab />)).toThrow("useToast must be used within <ToastProvider>");
  });
});
