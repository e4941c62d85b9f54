import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../auth/AuthProvider";
import type { Favorite, Settings } from "../bridge/types";
import { AccountDisplayProvider } from "../shared/accountDisplay";
import { ToastProvider } from "../shared/toast";
import { settingsAnswer, settingsText } from "../test/coreRecords";
import { type Handler, JsonText, deferred, flush, installFakeCore } from "../test/fakeCore";
import { SettingsView } from "./SettingsView";
import { INVALID_TEXT } from "./settingsForm";

const ui = () => userEvent.setup({ delay: null });
const settle = () => act(() => flush(10));

const PATHS = { app_data: "/home/u/.local/share/Velto", raw_footage: "/home/u/.local/share/Velto/raw", final_clips: "/home/u/.local/share/Velto/clips" };

async function mount(handlers: Record<string, Handler> = {}, settings: Partial<Settings> = {}) {
  const core = installFakeCore({
    get_settings: () => settingsAnswer(settings),
    set_settings: () => null,
    get_storage_paths: () => PATHS,
    get_storage_usage: () => ({ raw_footage_bytes: 2 ** 30, final_clips_bytes: 524_288 }),
    get_build_info: () => ({ version: "0.0.61", commit: "abc", dirty: false }),
    list_tags: () => new JsonText("[]"),
    list_accounts: () => new JsonText("[]"),
    list_account_aliases: () => new JsonText("[]"),
    install_id: () => "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
    ...handlers,
  });
  const view = render(
    <AuthProvider>
      <ToastProvider>
        <AccountDisplayProvider>
          <SettingsView />
        </AccountDisplayProvider>
      </ToastProvider>
    </AuthProvider>,
  );
  await settle();
  const saves = () => core.callsOf("set_settings").map((c) => (c.args as { settings: Settings }).settings);
  return { core, view, saves };
}

const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const status = () => document.querySelector(".set-autosave") as HTMLElement;

describe("SettingsView", () => {
  it("shows the sections in order with their labels, ids and the about line", async () => {
    await mount();
    const titles = [...document.querySelectorAll("h2")].map((h) => h.textContent);
    expect(titles).toEqual([
      "Clip bounds",
      "Retention",
      "Startup",
      "Markers",
      "Library",
      "Manage favorites",
      "Storage locations",
      "Manage tags",
      "Trading accounts",
      "Appearance",
      "Suggest a feature",
      "What's New",
      "Diagnostics & Usage Data",
      "Account",
    ]);
    for (const [label, id] of [
      ["Lead-in (seconds)", "lead-in"],
      ["Lead-out (seconds)", "lead-out"],
      ["Max clip length (seconds)", "max-clip"],
      ["Keep raw footage (days)", "keep-days"],
      ["Size cap (GB)", "size-cap"],
    ]) {
      expect(screen.getByLabelText(label as string)).toHaveAttribute("id", id);
    }
    expect(document.querySelector(".set-about")).toHaveTextContent("Velto v0.0.61");
    expect(status()).toHaveTextContent("Changes save automatically");
    expect(screen.getByText("No favorites yet. Add them with ★ on the Record tab.")).toBeInTheDocument();
  });

  it("saves nothing for a focus without a change, 0 for an emptied field, with the status in steps", async () => {
    const save = deferred();
    const m = await mount({ set_settings: () => save.promise });
    const leadIn = screen.getByLabelText("Lead-in (seconds)");
    fireEvent.focus(leadIn);
    fireEvent.blur(leadIn);
    await settle();
    expect(m.saves()).toEqual([]);
    fireEvent.change(leadIn, { target: { value: "" } });
    expect(leadIn).toHaveValue(null);
    expect(m.saves()).toEqual([]);
    fireEvent.blur(leadIn);
    await settle();
    expect(m.saves().map((s) => s.lead_in_secs)).toEqual([0]);
    expect(status()).toHaveTextContent("Saving…");
    save.resolve(null);
    await settle();
    expect(status()).toHaveTextContent("Saved");
    // The text sent keeps the core's key order.
    const sent = m.core.callsOf("set_settings")[0]?.args as { settings: Settings };
    expect(JSON.stringify(sent.settings)).toBe(settingsText({ lead_in_secs: 0 }));
  });

  it("blocks every commit while a bound is out of range, until one passes", async () => {
    const m = await mount();
    const maxClip = screen.getByLabelText("Max clip length (seconds)");
    fireEvent.change(maxClip, { target: { value: "" } });
    fireEvent.blur(maxClip);
    await settle();
    expect(status()).toHaveTextContent(INVALID_TEXT);
    const box = screen.getByLabelText("Auto-resume last recording on startup");
    await ui().click(box);
    await settle();
    expect(box).not.toBeChecked();
    expect(m.saves()).toEqual([]);
    // Editing alone keeps the warning; the commit on leaving clears it.
    fireEvent.change(maxClip, { target: { value: "30" } });
    expect(status()).toHaveTextContent(INVALID_TEXT);
    fireEvent.blur(maxClip);
    await settle();
    expect(m.saves().map((s) => [s.max_clip_secs, s.auto_resume_enabled])).toEqual([[30, false]]);
  });

  it("shows the core's refusal and keeps the value for the next try", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const m = await mount({
      set_settings: () => {
        throw "database is locked";
      },
    });
    const maxClip = screen.getByLabelText("Max clip length (seconds)");
    fireEvent.change(maxClip, { target: { value: "45" } });
    fireEvent.blur(maxClip);
    await settle();
    expect(screen.getByText("Couldn't save — database is locked")).toBeInTheDocument();
    expect(status()).toHaveTextContent("Changes save automatically");
    expect(maxClip).toHaveValue(45);
    fireEvent.blur(maxClip);
    await settle();
    expect(m.saves()).toHaveLength(2);
    err.mockRestore();
  });

  it("refuses a fraction in a whole-number field plainly, keeps the stored value and saves the rest", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    // The core reads every number of the form as an integer.
    const integers = ["lead_in_secs", "lead_out_secs", "max_clip_secs", "retention_days", "retention_size_gb"] as const;
    const m = await mount({
      set_settings: (args) => {
        const doc = (args as { settings: Settings }).settings;
        for (const k of integers)
          if (!Number.isInteger(doc[k])) throw `invalid type: floating point \`${doc[k]}\`, expected i64`;
        return null;
      },
    });
    for (const [label, typed] of [
      ["Lead-in (seconds)", ["2", "2.", "2.5"]],
      ["Size cap (GB)", ["1.25"]],
    ] as const) {
      const field = screen.getByLabelText(label);
      const before = (field as HTMLInputElement).valueAsNumber;
      fireEvent.focus(field);
      for (const text of typed) fireEvent.change(field, { target: { value: text } });
      fireEvent.blur(field);
      await settle();
      expect(status()).toHaveTextContent(`Not saved — ${label} must be a whole number.`);
      expect(field).toHaveValue(before);
    }
    expect(m.saves()).toEqual([]);
    expect(toasts()).toEqual([]);
    // The other settings still save, with the stored values of the refused fields.
    await ui().click(screen.getByLabelText("Auto-resume last recording on startup"));
    await settle();
    expect(m.saves().map((s) => [s.lead_in_secs, s.retention_size_gb, s.auto_resume_enabled])).toEqual([[30, 200, false]]);
    expect(status()).toHaveTextContent("Saved");
    const leadIn = screen.getByLabelText("Lead-in (seconds)");
    fireEvent.change(leadIn, { target: { value: "3" } });
    fireEvent.blur(leadIn);
    await settle();
    expect(m.saves().at(-1)?.lead_in_secs).toBe(3);
    expect(toasts()).toEqual([]);
    err.mockRestore();
  });

  it("shows storage rows with usage, and a folder change bypasses the diff", async () => {
    const m = await mount({ "plugin:dialog|open": () => "/mnt/raw" });
    const rows = [...document.querySelectorAll(".set-storage-row")] as HTMLElement[];
    expect(rows.map((r) => r.querySelector(".set-storage-sub")?.textContent)).toEqual([
      "Database & settings · fixed location",
      "Recorded session segments · 1.0 GB used",
      "Rendered trade clips · 1 MB used",
    ]);
    expect(rows[1]?.querySelector(".set-storage-path")).toHaveTextContent(PATHS.raw_footage);
    await ui().click(within(rows[1] as HTMLElement).getByRole("button", { name: "Change…" }));
    await settle();
    expect(m.core.callsOf("plugin:dialog|open")[0]?.args).toEqual({ options: { directory: true, multiple: false } });
    expect(m.saves().map((s) => s.raw_footage_root)).toEqual(["/mnt/raw"]);
    expect(screen.getByText("Raw footage location saved. Restart Velto to apply.")).toBeInTheDocument();
    expect(rows[1]?.querySelector(".set-storage-path")).toHaveTextContent("/mnt/raw");
    expect(status()).toHaveTextContent("Changes save automatically");
  });

  it("a folder change while a bound is out of range sends the last saved values", async () => {
    const m = await mount({ "plugin:dialog|open": () => "/mnt/clips" }, { max_clip_secs: 120 });
    const maxClip = screen.getByLabelText("Max clip length (seconds)");
    fireEvent.change(maxClip, { target: { value: "0" } });
    fireEvent.blur(maxClip);
    await settle();
    const rows = [...document.querySelectorAll(".set-storage-row")] as HTMLElement[];
    await ui().click(within(rows[2] as HTMLElement).getByRole("button", { name: "Change…" }));
    await settle();
    expect(m.saves().map((s) => [s.final_clips_root, s.max_clip_secs])).toEqual([["/mnt/clips", 120]]);
    expect(maxClip).toHaveValue(0);
  });

  it("changes nothing on a cancelled picker and names the folder on a failure", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const answers: unknown[] = [null, "/mnt/x"];
    const m = await mount({
      "plugin:dialog|open": () => answers.shift(),
      set_settings: () => {
        throw "disk full";
      },
    });
    const button = () =>
      within(document.querySelectorAll(".set-storage-row")[2] as HTMLElement).getByRole("button", { name: "Change…" });
    await ui().click(button());
    await settle();
    expect(m.saves()).toEqual([]);
    expect(document.querySelector(".toast")).toBeNull();
    await ui().click(button());
    await settle();
    expect(screen.getByText("Couldn't change final clips location — disk full")).toBeInTheDocument();
    expect(err).toHaveBeenCalledWith("changeBucket failed:", "disk full");
    err.mockRestore();
  });

  it("edits favourites on blur and deletes at once", async () => {
    const favorites: Favorite[] = [
      { id: "f1", kind: "monitor", label: "Left", monitor_index: 1, monitor_path: "DP-1", process_name: null, keyword: null },
      { id: "f2", kind: "window", label: "Chart", monitor_index: null, monitor_path: null, process_name: "xterm", keyword: null },
    ];
    const m = await mount({}, { favorites });
    expect(screen.queryByLabelText("Keyword for Left")).toBeNull();
    const keyword = screen.getByLabelText("Keyword for Chart");
    expect(keyword).toHaveValue("");
    fireEvent.change(keyword, { target: { value: "Execution" } });
    expect(m.saves()).toEqual([]);
    fireEvent.blur(keyword);
    await settle();
    expect(m.saves()[0]?.favorites[1]?.keyword).toBe("Execution");
    await ui().click(screen.getByRole("button", { name: "Delete favorite Left" }));
    await settle();
    expect(m.saves()[1]?.favorites.map((f) => f.id)).toEqual(["f2"]);
  });

  it("offers Retry after a failed load, and falls back while the other answers are missing", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const fails = () => {
      throw "down";
    };
    await mount({
      get_settings: () => {
        if (fail) throw "no answer";
        return settingsAnswer();
      },
      get_storage_paths: fails,
      get_storage_usage: fails,
      get_build_info: fails,
    });
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't load settings");
    expect(screen.getByText("Settings didn't answer. Your preferences are safe — try again.")).toBeInTheDocument();
    fail = false;
    await ui().click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(document.querySelector(".set-about")).toHaveTextContent("Velto v—");
    const paths = [...document.querySelectorAll(".set-storage-path")].map((p) => p.textContent);
    expect(paths).toEqual(["…", "Default (app data folder)", "Default (app data folder)"]);
    expect(err).toHaveBeenCalledWith("getSettings failed:", "no answer");
    err.mockRestore();
  });

  it("opens every release note from the What's New section and acknowledges nothing", async () => {
    const m = await mount();
    await ui().click(screen.getByRole("button", { name: "View release notes" }));
    const dialog = screen.getByRole("dialog", { name: "What's New" });
    expect(dialog.querySelectorAll(".wn-entry")).toHaveLength(8);
    await ui().click(within(dialog).getByRole("button", { name: "Nice" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(m.core.callsOf("ack_whats_new")).toEqual([]);
  });
});
