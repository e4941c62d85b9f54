import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Tag } from "../bridge/types";
import { ToastProvider } from "../shared/toast";
import { tag, tagsAnswer } from "../test/coreRecords";
import { type Handler, flush, installFakeCore } from "../test/fakeCore";
import { TagManager } from "./TagManager";

const ui = () => userEvent.setup({ delay: null });
const settle = () => act(() => flush(10));

async function mount(handlers: Record<string, Handler> = {}, initial: Tag[] = [tag("t1", "Setup A", "sky"), tag("t2", "FOMO")]) {
  let tags = initial;
  const usage: Record<string, number> = { t1: 1, t2: 0 };
  const core = installFakeCore({
    list_tags: () => tagsAnswer(tags),
    tag_usage: ({ id }) => usage[id as string] ?? 0,
    update_tag: ({ id, name, color }) => {
      tags = tags.map((t) => (t.id === id ? { ...t, name: (name as string) ?? t.name, color: (color as string) ?? t.color } : t));
      return null;
    },
    delete_tag: ({ id }) => {
      tags = tags.filter((t) => t.id !== id);
      return null;
    },
    ...handlers,
  });
  render(
    <ToastProvider>
      <TagManager />
    </ToastProvider>,
  );
  await settle();
  return { core };
}

const row = (name: string) => screen.getByLabelText(`Tag name for ${name}`).closest("li") as HTMLElement;

describe("TagManager", () => {
  it("lists tags with their usage counts", async () => {
    await mount();
    expect(within(row("Setup A")).getByText("1 trade")).toBeInTheDocument();
    expect(within(row("FOMO")).getByText("0 trades")).toBeInTheDocument();
  });

  it("shows … while the counts are out, and keeps them when a count fails", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount({
      tag_usage: () => {
        throw "busy";
      },
    });
    expect(within(row("FOMO")).getByText("…")).toBeInTheDocument();
    expect(err).toHaveBeenCalledWith("tagUsage failed:", "busy");
    err.mockRestore();
  });

  it("renames on leaving the field, Enter only leaves it, and the same name sends nothing", async () => {
    const { core } = await mount();
    const name = screen.getByLabelText("Tag name for FOMO");
    await ui().clear(name);
    await ui().type(name, "  FOMO  ");
    fireEvent.blur(name);
    await settle();
    expect(core.callsOf("update_tag")).toEqual([]);
    await ui().clear(name);
    await ui().type(name, " Revenge {Enter}");
    await settle();
    expect(core.callsOf("update_tag").map((c) => c.args)).toEqual([{ id: "t2", name: "Revenge", color: null }]);
    expect(screen.getByLabelText("Tag name for Revenge")).toHaveValue("Revenge");
  });

  it("shows the core's refusal of a rename and keeps the typed text", async () => {
    await mount({
      update_tag: () => {
        throw "tag already exists: setup a";
      },
    });
    const name = screen.getByLabelText("Tag name for FOMO");
    await ui().clear(name);
    await ui().type(name, "setup a");
    fireEvent.blur(name);
    await settle();
    expect(screen.getByText("Rename failed — tag already exists: setup a")).toBeInTheDocument();
    expect(name).toHaveValue("setup a");
  });

  it("opens one picker at a time; a swatch recolours, a custom refusal keeps it open", async () => {
    const { core } = await mount();
    await ui().click(screen.getByRole("button", { name: "Change color for Setup A" }));
    const group = screen.getByRole("group", { name: "Color for Setup A" });
    expect(within(group).getByRole("button", { name: "Set Setup A color sky" })).toHaveClass("is-active");
    await ui().click(screen.getByRole("button", { name: "Change color for FOMO" }));
    expect(screen.queryByRole("group", { name: "Color for Setup A" })).toBeNull();
    await ui().click(screen.getByRole("button", { name: "Set FOMO color violet" }));
    await settle();
    expect(core.callsOf("update_tag").at(-1)?.args).toEqual({ id: "t2", name: null, color: "violet" });
    expect(screen.queryByRole("group")).toBeNull();

    core.on("update_tag", ({ color }) => {
      throw `invalid tag color: ${String(color)}`;
    });
    await ui().click(screen.getByRole("button", { name: "Change color for FOMO" }));
    await ui().type(screen.getByLabelText("Custom color for FOMO"), " #abcd {Enter}");
    await settle();
    expect(screen.getByText("Recolor failed — invalid tag color: #abcd")).toBeInTheDocument();
    expect(screen.getByRole("group", { name: "Color for FOMO" })).toBeInTheDocument();
  });

  it("asks before deleting, one row at a time, naming the usage", async () => {
    const { core } = await mount();
    await ui().click(screen.getByRole("button", { name: "Delete Setup A" }));
    expect(within(row("Setup A")).getByText(/Used on 1 — delete\?/)).toBeInTheDocument();
    await ui().click(screen.getByRole("button", { name: "Delete FOMO" }));
    expect(within(row("Setup A")).queryByText(/delete\?/)).toBeNull();
    await ui().click(screen.getByRole("button", { name: "Cancel delete" }));
    expect(core.callsOf("delete_tag")).toEqual([]);
    await ui().click(screen.getByRole("button", { name: "Delete Setup A" }));
    await ui().click(screen.getByRole("button", { name: "Confirm delete Setup A" }));
    await settle();
    expect(core.callsOf("delete_tag").map((c) => c.args)).toEqual([{ id: "t1" }]);
    expect(screen.queryByLabelText("Tag name for Setup A")).toBeNull();
  });

  it("creates a tag through the quick-create form and reloads", async () => {
    const { core } = await mount({ create_tag: ({ name, color }) => ({ id: "t3", name, color }) });
    await ui().click(screen.getByRole("button", { name: "Add tag" }));
    await ui().type(screen.getByLabelText("Tag name"), "Chop{Enter}");
    await settle();
    expect(core.callsOf("create_tag")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Add tag" })).toBeInTheDocument();
    expect(core.callsOf("list_tags")).toHaveLength(2);
  });
});
