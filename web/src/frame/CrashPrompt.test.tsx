import { StrictMode } from "react";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../auth/AuthProvider";
import type { PendingCrash } from "../bridge/types";
import { ToastProvider } from "../shared/toast";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { CrashPrompt, crashPromptBody } from "./CrashPrompt";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const TITLE = "Velto didn't close cleanly last time";

async function mount(handlers: Record<string, Handler>, strict = false) {
  const core = installFakeCore(handlers);
  const tree = (
    <AuthProvider>
      <ToastProvider>
        <CrashPrompt />
      </ToastProvider>
    </AuthProvider>
  );
  render(strict ? <StrictMode>{tree}</StrictMode> : tree);
  await act(() => flush(6));
  return { core, user: userEvent.setup() };
}

const pending = (has_minidump: boolean): PendingCrash => ({ crash_kind: "panic", has_minidump });
const toastText = () => screen.getByRole("region", { name: "Notifications" }).textContent;

describe("crash prompt", () => {
  beforeEach(() => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(LINUX_UA);
  });

  it.each([
    [true, "Send a report to help fix it? It includes recent logs and a crash dump and system info. Your Linux username is removed."],
    [false, "Send a report to help fix it? It includes recent logs and system info. Your Linux username is removed."],
  ])("body with a minidump %s", (has_minidump, text) => {
    expect(crashPromptBody(pending(has_minidump), "Linux")).toBe(text);
  });

  it("shows nothing without a pending crash", async () => {
    const { core } = await mount({ pending_crash_report: () => null });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.calls.map((c) => c.cmd)).toEqual(["pending_crash_report"]);
  });

  it("asks once per load, even when effects run twice", async () => {
    const { core } = await mount({ pending_crash_report: () => pending(false), get_settings: () => ({}) }, true);
    expect(core.callsOf("pending_crash_report")).toHaveLength(1);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
  });

  it("shows the prompt with its texts and focuses Send", async () => {
    await mount({ pending_crash_report: () => pending(true), get_settings: () => ({ auto_send_crash_reports: false }) });
    const dialog = screen.getByRole("dialog", { name: TITLE });
    expect(dialog).toHaveTextContent(crashPromptBody(pending(true), "Linux"));
    expect(screen.getByRole("checkbox", { name: "Always send crash reports automatically" })).not.toBeChecked();
    expect(screen.getByRole("button", { name: "Send" })).toHaveFocus();
    expect(screen.getByRole("button", { name: "Not now" })).toBeInTheDocument();
  });

  it("sends by itself, with no dialog and no toast, when reports go automatically", async () => {
    const { core } = await mount({
      pending_crash_report: () => pending(true),
      get_settings: () => ({ auto_send_crash_reports: true }),
      send_crash_report: () => ({ reference: "r", install_id: "i", uploaded: true }),
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("send_crash_report").map((c) => c.args)).toEqual([{ note: null, remember: false, email: null }]);
    expect(toastText()).toBe("");
  });

  it("an unreadable settings document counts as none: the prompt shows", async () => {
    await mount({
      pending_crash_report: () => pending(false),
      get_settings: () => {
        throw "settings unreadable";
      },
    });
    expect(screen.getByRole("dialog", { name: TITLE })).toBeInTheDocument();
  });

  it.each([
    [true, "Crash report sent ✓ — your ID: 7f0c. Thank you!", "toast--success"],
    [false, "Crash report saved — it'll send automatically once Velto can reach the server. Your ID: 7f0c", "toast--info"],
  ])("Send with uploaded %s", async (uploaded, text, tone) => {
    let answer: Deferred | null = null;
    const { core, user } = await mount({
      pending_crash_report: () => pending(false),
      get_settings: () => ({}),
      send_crash_report: () => {
        answer = deferred();
        return answer.promise;
      },
    });
    await user.click(screen.getByRole("checkbox"));
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeInTheDocument();
    // A second press and Escape while sending do nothing.
    await user.click(screen.getByRole("button", { name: "Sending…" }));
    await user.keyboard("{Escape}");
    expect(core.callsOf("send_crash_report").map((c) => c.args)).toEqual([{ note: null, remember: true, email: null }]);
    expect(core.callsOf("dismiss_crash_report")).toHaveLength(0);
    await act(async () => {
      (answer as Deferred | null)?.resolve({ reference: "r", install_id: "7f0c", uploaded });
      await flush(5);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toastText()).toContain(text);
    expect(document.querySelector(".toast")).toHaveClass(tone);
  });

  it("a failed send says so, for 6 s", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await mount({
      pending_crash_report: () => pending(false),
      get_settings: () => ({}),
      send_crash_report: () => {
        throw "could not stage the report";
      },
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await user.click(screen.getByRole("button", { name: "Send" }));
      await act(() => flush(5));
      expect(toastText()).toContain("Couldn't send the report — could not stage the report");
      expect(console.error).toHaveBeenCalledWith("sendCrashReport failed:", "could not stage the report");
      expect(screen.queryByRole("dialog")).toBeNull();
      act(() => vi.advanceTimersByTime(5900));
      expect(toastText()).toContain("Couldn't send");
      act(() => vi.advanceTimersByTime(200));
      expect(toastText()).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["Not now", async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "Not now" }))],
    ["Escape", async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}")],
    ["the backdrop", async (user: ReturnType<typeof userEvent.setup>) => user.click(document.querySelector(".modal-backdrop") as HTMLElement)],
  ])("%s dismisses the report and closes at once", async (_how, act_) => {
    const answer = deferred();
    const { core, user } = await mount({
      pending_crash_report: () => pending(true),
      get_settings: () => ({}),
      dismiss_crash_report: () => answer.promise,
    });
    await act_(user);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("dismiss_crash_report")).toHaveLength(1);
    expect(core.callsOf("send_crash_report")).toHaveLength(0);
  });

  it("a failed check is written to the console and shows nothing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount({
      pending_crash_report: () => {
        throw "journal locked";
      },
    });
    expect(errors).toHaveBeenCalledWith("pendingCrashReport failed:", "journal locked");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
