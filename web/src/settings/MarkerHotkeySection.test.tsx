import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import type { Settings } from "../bridge/types";
import { settingsText } from "../test/coreRecords";
import { type Deferred, type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { MarkerHotkeySection } from "./MarkerHotkeySection";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36";
const settle = () => act(() => flush(10));
const baseDoc = (changes: Partial<Settings> = {}): Settings => ({ ...(JSON.parse(settingsText()) as Settings), ...changes });

function mount(handlers: Record<string, Handler> = {}, doc = baseDoc(), commit?: (d: Settings) => Promise<void>) {
  const core = installFakeCore({
    suspend_marker_hotkey: () => null,
    resume_marker_hotkey: () => null,
    ...handlers,
  });
  const order: string[] = [];
  const commits: Settings[] = [];
  const commitSettings = vi.fn(async (d: Settings) => {
    commits.push(d);
    order.push(`commit ${d.tag_hotkey}`);
    if (commit) await commit(d);
  });
  const view = render(<MarkerHotkeySection doc={doc} commitSettings={commitSettings} userAgent={LINUX_UA} />);
  const cmds = () => core.calls.map((c) => c.cmd).filter((c) => c.endsWith("_marker_hotkey"));
  return { core, view, commits, order, cmds };
}

const button = () => screen.getByRole("button", { name: /^Marker hotkey/ });
const key = (code: string, mods: Record<string, boolean> = {}) => fireEvent.keyDown(button(), { code, ...mods });

async function arm() {
  fireEvent.click(button());
  await settle();
  expect(button()).toHaveTextContent("Press a combo… Esc to cancel");
}

describe("MarkerHotkeySection", () => {
  it("says where the hotkey works only while an X11 window has focus", async () => {
    const note = "On this desktop the marker hotkey works only while an X11 (XWayland) window has focus.";
    mount({ desktop_capture: () => ({ windows_unavailable: null, notes: [], hotkey_note: note }) });
    await settle();
    expect(screen.getByTestId("hotkey-scope-note")).toHaveTextContent(note);
    cleanup();
    mount({ desktop_capture: () => ({ windows_unavailable: null, notes: [], hotkey_note: null }) });
    await settle();
    expect(screen.queryByTestId("hotkey-scope-note")).toBeNull();
  });

  it("shows the stored hotkey with Linux words and is named by its label", () => {
    mount({}, baseDoc({ tag_hotkey: "CmdOrCtrl+Super+K" }));
    expect(button()).toHaveAccessibleName("Marker hotkey Ctrl + Super + K");
    expect(button()).toHaveAttribute("id", "marker-hotkey-btn");
  });

  it("suspends, ignores modifiers alone, hints at a bare letter, then saves before it resumes", async () => {
    const saved = deferred<void>();
    const m = mount({}, baseDoc(), () => saved.promise);
    await arm();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey"]);
    expect(button()).toHaveFocus();
    key("ControlLeft", { ctrlKey: true });
    key("ShiftLeft", { ctrlKey: true, shiftKey: true });
    expect(screen.queryByRole("status")).toBeNull();
    key("KeyK");
    expect(screen.getByRole("status")).toHaveTextContent("Needs Ctrl, Alt or Shift");
    expect(button()).toHaveTextContent("Press a combo");
    key("KeyK", { ctrlKey: true, shiftKey: true });
    await settle();
    expect(m.commits.map((d) => d.tag_hotkey)).toEqual(["CmdOrCtrl+Shift+K"]);
    expect(screen.queryByRole("status")).toBeNull();
    // No resume until the save has settled.
    expect(m.cmds()).toEqual(["suspend_marker_hotkey"]);
    saved.resolve();
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey"]);
  });

  it("saves a function key alone and a Super combination", async () => {
    const m = mount();
    await arm();
    key("F9");
    await settle();
    await arm();
    key("KeyK", { metaKey: true });
    await settle();
    expect(m.commits.map((d) => d.tag_hotkey)).toEqual(["F9", "Super+K"]);
  });

  it("resumes on Escape without saving", async () => {
    const m = mount();
    await arm();
    key("Escape");
    await settle();
    expect(m.commits).toEqual([]);
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey"]);
    expect(button()).toHaveTextContent("Ctrl + Shift + T");
  });

  it("never suspends again before the previous save-and-resume chain has settled", async () => {
    const resumed: Deferred[] = [];
    const m = mount({
      resume_marker_hotkey: () => {
        const d = deferred();
        resumed.push(d);
        return d.promise;
      },
    });
    await arm();
    key("KeyK", { ctrlKey: true });
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey"]);
    fireEvent.click(button());
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey"]);
    (resumed[0] as Deferred).resolve(null);
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey", "suspend_marker_hotkey"]);
  });

  it("stays idle when suspending fails", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    mount({
      suspend_marker_hotkey: () => {
        throw "no shortcuts";
      },
    });
    fireEvent.click(button());
    await settle();
    expect(button()).toHaveTextContent("Ctrl + Shift + T");
    expect(err).toHaveBeenCalledWith("suspendMarkerHotkey failed", "no shortcuts");
    err.mockRestore();
  });

  it("resumes when the section goes away mid-capture, after the suspend has answered", async () => {
    const suspend = deferred();
    const m = mount({ suspend_marker_hotkey: () => suspend.promise });
    fireEvent.click(button());
    await settle();
    m.view.unmount();
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey"]);
    suspend.resolve(null);
    await settle();
    expect(m.cmds()).toEqual(["suspend_marker_hotkey", "resume_marker_hotkey"]);
  });

  it("shows a rejection until the next capture, naming Disabled when nothing is kept", async () => {
    mount();
    await settle();
    act(() =>
      coreEvents.deliver("settings://hotkey-rejected", '{"attempted":"CmdOrCtrl+Shift+M","kept":"CmdOrCtrl+Shift+K"}'),
    );
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Ctrl + Shift + M is in use by another app — kept Ctrl + Shift + K.",
    );
    act(() => coreEvents.deliver("settings://hotkey-rejected", '{"attempted":"F9","kept":""}'));
    expect(screen.getByRole("alert")).toHaveTextContent("F9 is in use by another app — kept Disabled.");
    await arm();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("clears to the empty text; Clear is disabled while arming and with no hotkey", async () => {
    const m = mount();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(m.commits.map((d) => d.tag_hotkey)).toEqual([""]);
    await arm();
    expect(screen.getByRole("button", { name: "Clear" })).toBeDisabled();
    m.view.unmount();
    mount({}, baseDoc({ tag_hotkey: "" }));
    expect(button()).toHaveTextContent("Disabled");
    expect(screen.getByRole("button", { name: "Clear" })).toBeDisabled();
  });
});
