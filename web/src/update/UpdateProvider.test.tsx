import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import type { UpdateOffer } from "../bridge/types";
import { type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { BLOCKED_TEXT, UpdateControl, type UpdateControlProps } from "./UpdateControl";
import { UPDATE_CHECK_MS, UpdateProvider, useUpdate } from "./UpdateProvider";

const OFFER: UpdateOffer = { version: "0.0.62", currentVersion: "0.0.61", date: "2026-12-01", body: "Fixes" };
const AVAILABLE = "Update available — v0.0.62 · Install & restart";

async function mount(handlers: Record<string, Handler> = {}, props: Partial<UpdateControlProps> = {}) {
  const core = installFakeCore({ "plugin:updater|check": () => OFFER, ...handlers });
  const view = render(
    <UpdateProvider>
      <UpdateControl variant="pill" {...props} />
    </UpdateProvider>,
  );
  await act(() => flush(5));
  const rerender = (next: Partial<UpdateControlProps>) =>
    view.rerender(
      <UpdateProvider>
        <UpdateControl variant="pill" {...props} {...next} />
      </UpdateProvider>,
    );
  return { core, view, rerender, checks: () => core.callsOf("plugin:updater|check").length };
}

const pill = () => document.querySelector(".update-pill") as HTMLButtonElement | null;
const focus = () => act(() => window.dispatchEvent(new Event("focus")));
const progress = (p: number) => act(() => coreEvents.deliver("update://progress", String(p)));

afterEach(() => {
  vi.useRealTimers();
});

describe("checks", () => {
  it("at start an offered update shows the pill; no check runs while one is available", async () => {
    vi.useFakeTimers();
    const { checks } = await mount();
    expect(checks()).toBe(1);
    expect(pill()).toHaveTextContent(/^Update$/);
    expect(pill()).toHaveAttribute("title", AVAILABLE);
    focus();
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS));
    expect(checks()).toBe(1);
  });

  it("with nothing offered: nothing shown, checks every six hours and on focus, one at a time", async () => {
    vi.useFakeTimers();
    let answer = deferred<UpdateOffer | null>();
    const { checks } = await mount({ "plugin:updater|check": () => answer.promise });
    focus();
    expect(checks()).toBe(1);
    await act(async () => {
      answer.resolve(null);
      await flush(5);
    });
    expect(pill()).toBeNull();
    answer = deferred();
    focus();
    expect(checks()).toBe(2);
    await act(async () => {
      answer.resolve(null);
      await flush(5);
    });
    answer = deferred();
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS - 1));
    expect(checks()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(checks()).toBe(3);
    await act(async () => {
      answer.resolve(OFFER);
      await flush(5);
    });
    expect(pill()).toHaveAttribute("title", AVAILABLE);
  });

  it("a failed check is written to the console and counts as no update", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount({
      "plugin:updater|check": () => {
        throw "manifest unreachable";
      },
    });
    expect(pill()).toBeNull();
    expect(errors).toHaveBeenCalledWith("auto-update check failed", "manifest unreachable");
  });
});

describe("install", () => {
  it("shows the progress, starts no check meanwhile, and ends its subscription", async () => {
    const answer = deferred<null>();
    const { core, checks } = await mount({ install_update: () => answer.promise });
    const before = coreEvents.subscriberCount("update://progress");
    await userEvent.click(pill() as HTMLButtonElement);
    expect(pill()).toHaveTextContent(/^0%$/);
    expect(pill()).toBeDisabled();
    progress(0.456);
    expect(pill()).toHaveTextContent(/^46%$/);
    expect(pill()).toHaveAttribute("title", "Installing… 46%");
    expect(pill()).toHaveClass("is-installing");
    focus();
    expect(checks()).toBe(1);
    expect(core.callsOf("install_update")).toHaveLength(1);
    await act(async () => {
      answer.resolve(null);
      await flush(5);
    });
    expect(coreEvents.subscriberCount("update://progress")).toBe(before);
  });

  it("a failure offers a retry that installs again", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const { core } = await mount({
      install_update: () => {
        if (fail) throw "signature check failed";
        return new Promise(() => {});
      },
    });
    await userEvent.click(pill() as HTMLButtonElement);
    await act(() => flush(5));
    expect(pill()).toHaveTextContent(/^Retry$/);
    expect(pill()).toHaveAttribute("title", "Update failed — retry");
    expect(errors).toHaveBeenCalledWith("update install failed", "signature check failed");
    expect(coreEvents.subscriberCount("update://progress")).toBe(0);
    fail = false;
    await userEvent.click(pill() as HTMLButtonElement);
    expect(pill()).toHaveTextContent(/^0%$/);
    expect(core.callsOf("install_update")).toHaveLength(2);
  });

  it("while recording the pill is blocked: inert, marked unavailable, with its own tooltip", async () => {
    const { core, rerender } = await mount({ install_update: () => null }, { recordingActive: true });
    const blocked = pill() as HTMLButtonElement;
    expect(blocked).toHaveClass("update-pill", "is-blocked");
    expect(blocked).toHaveAttribute("aria-disabled", "true");
    expect(blocked).not.toBeDisabled();
    expect(blocked).toHaveAttribute("title", BLOCKED_TEXT);
    await userEvent.click(blocked);
    expect(core.callsOf("install_update")).toEqual([]);
    rerender({ recordingActive: false });
    expect(pill()).not.toHaveAttribute("aria-disabled");
    expect(pill()).toHaveAttribute("title", AVAILABLE);
  });
});

describe("the sign-in screen's button", () => {
  it("shows the control text and is never blocked without a recording", async () => {
    installFakeCore({ "plugin:updater|check": () => OFFER, install_update: () => new Promise(() => {}) });
    render(
      <UpdateProvider>
        <UpdateControl variant="button" />
      </UpdateProvider>,
    );
    await act(() => flush(5));
    const button = screen.getByRole("button", { name: AVAILABLE });
    expect(button).toHaveClass("update-btn");
    expect(button).not.toHaveAttribute("aria-disabled");
    await userEvent.click(button);
    expect(screen.getByRole("button", { name: "Installing… 0%" })).toBeDisabled();
  });

  it("useUpdate outside the provider fails with its text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Probe() {
      useUpdate();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useUpdate must be used within <UpdateProvider>");
  });
});
