import { useState } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Tag } from "../../bridge/types";
import { tag, tagText } from "../../test/coreRecords";
import { JsonText, flush, installFakeCore } from "../../test/fakeCore";
import { TagPicker, placeMenu } from "./TagPicker";
import { tagColorCss } from "./tagColors";

const LIBRARY = [tag("a", "A+", "emerald"), tag("b", "Breakout", "#ABC"), tag("c", "Chop", "mauve")];

function Owner({ initial = [] as Tag[], onChange = (_: Tag[]) => {}, onLibrary = () => {}, outer = () => {} }) {
  const [tags, setTags] = useState<Tag[]>(initial);
  return (
    <div onClick={outer} onKeyDown={outer}>
      <TagPicker
        tags={tags}
        library={LIBRARY}
        onTagsChange={(next) => {
          setTags(next);
          onChange(next);
        }}
        onLibraryChange={onLibrary}
      />
    </div>
  );
}

describe("tag colours", () => {
  it.each([
    ["rose", "var(--tag-rose)"],
    ["pink", "var(--tag-pink)"],
    ["#ABC", "#ABC"],
    ["#a1b2c3", "#a1b2c3"],
    ["#abcd", "var(--accent)"],
    ["abc", "var(--accent)"],
    ["#ggg", "var(--accent)"],
    ["mauve", "var(--accent)"],
  ])("%s -> %s", (color, css) => {
    expect(tagColorCss(color)).toBe(css);
  });
});

describe("TagPicker", () => {
  it("shows the placeholder, or one coloured chip per tag in order", () => {
    const { unmount } = render(<Owner />);
    expect(screen.getByRole("button", { name: "Edit tags" })).toHaveTextContent("+ Tags");
    unmount();
    render(<Owner initial={[LIBRARY[2] as Tag, LIBRARY[0] as Tag]} />);
    const trigger = screen.getByRole("button", { name: "Edit tags" });
    expect(trigger).toHaveClass("tag-picker-trigger", "has-tags");
    const chips = trigger.querySelectorAll(".tag-chip");
    expect([...chips].map((c) => c.textContent)).toEqual(["Chop", "A+"]);
    expect((chips[0] as HTMLElement).style.getPropertyValue("--tag-c")).toBe("var(--accent)");
  });

  it("toggles append at the end and remove by id, the menu staying open", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<Owner initial={[LIBRARY[1] as Tag]} onChange={onChange} />);
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    const menu = screen.getByRole("listbox", { name: "Tags" });
    expect(screen.getByRole("textbox", { name: "Filter tags" })).toHaveFocus();
    expect(within(menu).getByRole("option", { name: "Breakout (selected)" })).toHaveAttribute("aria-selected", "true");
    await user.click(within(menu).getByRole("option", { name: "A+" }));
    expect(onChange).toHaveBeenLastCalledWith([LIBRARY[1], LIBRARY[0]]);
    await user.click(within(menu).getByRole("option", { name: "Breakout (selected)" }));
    expect(onChange).toHaveBeenLastCalledWith([LIBRARY[0]]);
    expect(screen.getByRole("listbox", { name: "Tags" })).toBeInTheDocument();
    expect(within(menu).getByRole("option", { name: "A+ (selected)" })).toHaveTextContent("✓");
  });

  it("filters by the trimmed text without regard to case", async () => {
    const user = userEvent.setup();
    render(<Owner />);
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    await user.type(screen.getByRole("textbox", { name: "Filter tags" }), "  bR ");
    expect(screen.getAllByRole("option").map((o) => o.getAttribute("aria-label"))).toEqual(["Breakout"]);
    await user.type(screen.getByRole("textbox", { name: "Filter tags" }), "x");
    expect(screen.queryAllByRole("option")).toEqual([]);
    expect(screen.getByText("No matching tags")).toBeInTheDocument();
  });

  it("never passes a click or a key to what holds it; Escape closes it and empties the filter", async () => {
    const user = userEvent.setup();
    const outer = vi.fn();
    render(<Owner outer={outer} />);
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    await user.type(screen.getByRole("textbox", { name: "Filter tags" }), "ch");
    await user.click(screen.getByRole("option", { name: "Chop" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    expect(screen.getByRole("textbox", { name: "Filter tags" })).toHaveValue("");
    await user.click(screen.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("a created tag is appended to the thing's tags and the owner re-reads the library", async () => {
    const user = userEvent.setup();
    const core = installFakeCore({
      create_tag: (args) => new JsonText(tagText(tag("n", args.name as string, args.color as string))),
    });
    const onChange = vi.fn();
    const onLibrary = vi.fn();
    render(<Owner initial={[LIBRARY[0] as Tag]} onChange={onChange} onLibrary={onLibrary} />);
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    await user.click(screen.getByRole("button", { name: "+ New tag" }));
    const form = screen.getByRole("dialog", { name: "Create tag" });
    expect(within(form).getByRole("textbox", { name: "Tag name" })).toHaveFocus();
    await user.keyboard("  Fade  ");
    await user.click(within(form).getByRole("button", { name: "Custom…" }));
    await user.type(within(form).getByRole("textbox", { name: "Custom color" }), " #ABC ");
    await user.click(within(form).getByRole("button", { name: "Create tag" }));
    await act(() => flush());
    expect(core.callsOf("create_tag")).toEqual([{ cmd: "create_tag", args: { name: "Fade", color: "#ABC" } }]);
    expect(onChange).toHaveBeenLastCalledWith([LIBRARY[0], { id: "n", name: "Fade", color: "#ABC" }]);
    expect(onLibrary).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog", { name: "Create tag" })).toBeNull();
    expect(screen.getByRole("listbox", { name: "Tags" })).toBeInTheDocument();
    // The form's button went with it; the focus is back in the picker, where Escape closes it.
    expect(screen.getByRole("textbox", { name: "Filter tags" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("placeMenu", () => {
  const view = { width: 1200, height: 760 };
  const menu = { width: 240, height: 300 };
  it.each([
    // trigger top, bottom, left; asked up; expected top, max height, up
    ["room below", 100, 120, 50, false, 124, 628, false],
    ["near the bottom: above", 600, 620, 50, false, 296, 588, true],
    ["asked up with room above", 600, 620, 50, true, 296, 588, true],
    ["asked up without room above: below", 100, 120, 50, true, 124, 628, false],
    ["near the right edge: moved left", 100, 120, 1100, false, 124, 628, false],
  ])("%s", (_, top, bottom, left, up, wantTop, wantMax, wantUp) => {
    const p = placeMenu({ top, bottom, left }, menu, view, up);
    expect([p.top, p.maxHeight, p.up]).toEqual([wantTop, wantMax, wantUp]);
    expect(p.left).toBe(Math.min(left, view.width - 8 - menu.width));
  });

  it("with room on neither side it takes the larger, cut to the window", () => {
    const p = placeMenu({ top: 300, bottom: 320, left: 10 }, { width: 240, height: 900 }, view, false);
    expect([p.top, p.maxHeight, p.up]).toEqual([324, 428, false]);
    const q = placeMenu({ top: 500, bottom: 520, left: 10 }, { width: 240, height: 900 }, view, false);
    expect([q.top, q.maxHeight, q.up]).toEqual([8, 488, true]);
  });
});

describe("TagQuickCreate", () => {
  async function openForm() {
    const user = userEvent.setup();
    const core = installFakeCore({
      create_tag: () => {
        throw "tag already exists: x";
      },
    });
    render(<Owner />);
    await user.click(screen.getByRole("button", { name: "Edit tags" }));
    await user.click(screen.getByRole("button", { name: "+ New tag" }));
    const form = screen.getByRole("dialog", { name: "Create tag" });
    const name = within(form).getByRole("textbox", { name: "Tag name" });
    return { user, core, form, name };
  }

  it.each([
    ["   ", null, "Name is required"],
    ["a+", null, "A tag with that name already exists"],
    ["CHOP", null, "A tag with that name already exists"],
    ["New", "#abcd", "Invalid color — use #rgb or #rrggbb"],
    ["New", "abc", "Invalid color — use #rgb or #rrggbb"],
    ["New", "#ggg", "Invalid color — use #rgb or #rrggbb"],
  ])("%j with colour %j: %s, and no core call", async (text, hex, error) => {
    const { user, core, form, name } = await openForm();
    await user.type(name, text);
    if (hex !== null) {
      await user.click(within(form).getByRole("button", { name: "Custom…" }));
      await user.type(within(form).getByRole("textbox", { name: "Custom color" }), hex);
    }
    await user.click(within(form).getByRole("button", { name: "Create tag" }));
    expect(within(form).getByRole("alert")).toHaveTextContent(error);
    expect(core.callsOf("create_tag")).toEqual([]);
    expect(name).toHaveValue(text);
  });

  it("sends the palette colour once a swatch replaces a typed hex; shows the core's refusal", async () => {
    const { user, core, form, name } = await openForm();
    await user.type(name, "Fresh");
    await user.click(within(form).getByRole("button", { name: "Custom…" }));
    await user.type(within(form).getByRole("textbox", { name: "Custom color" }), "#123456");
    await user.click(within(form).getByRole("button", { name: "Select color sky" }));
    expect(within(form).queryByRole("textbox", { name: "Custom color" })).toBeNull();
    expect(within(form).getByRole("button", { name: "Select color sky" })).toHaveAttribute("aria-pressed", "true");
    await user.click(name);
    await user.keyboard("{Enter}");
    await act(() => flush());
    expect(core.callsOf("create_tag")[0]?.args).toEqual({ name: "Fresh", color: "sky" });
    expect(within(form).getByRole("alert")).toHaveTextContent("tag already exists: x");
  });

  it("caps the name at 40 characters and starts on rose", async () => {
    const { user, form, name } = await openForm();
    await user.type(name, "x".repeat(45));
    expect(name).toHaveValue("x".repeat(40));
    expect(within(form).getByRole("button", { name: "Select color rose" })).toHaveAttribute("aria-pressed", "true");
  });

  it("Escape in the name field closes the form but not the picker", async () => {
    const { user, name } = await openForm();
    await user.click(name);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Create tag" })).toBeNull();
    expect(screen.getByRole("listbox", { name: "Tags" })).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Filter tags" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
