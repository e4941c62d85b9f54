import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { NicknameEditor, type NicknameEditorProps } from "./NicknameEditor";

function mount(props: Partial<NicknameEditorProps> = {}) {
  const onSave = vi.fn();
  const onRow = vi.fn();
  render(
    <div onClick={onRow}>
      <NicknameEditor nickname={null} placeholder="DP-1" kind="monitor" onSave={onSave} {...props} />
    </div>,
  );
  return { onSave, onRow };
}

describe("NicknameEditor", () => {
  it("offers a name, edits in a focused field and saves the trimmed text once for Enter then blur", async () => {
    const { onSave, onRow } = mount();
    const button = screen.getByRole("button", { name: "Name this monitor" });
    expect(button).toHaveTextContent("+ name this monitor");
    await userEvent.click(button);
    expect(onRow).not.toHaveBeenCalled();
    const field = screen.getByRole("textbox", { name: "Nickname for this monitor" });
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute("placeholder", "DP-1");
    await userEvent.type(field, "  Left screen  {Enter}");
    fireEvent.blur(field);
    expect(onSave.mock.calls).toEqual([["Left screen"]]);
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("leaving the field saves, even unchanged; Escape sends nothing", async () => {
    const { onSave } = mount({ nickname: "Chart", kind: "window", placeholder: "Chart — MNQ" });
    const button = screen.getByRole("button", { name: "Edit nickname for this window" });
    expect(button).toHaveTextContent("Chart ✎");
    await userEvent.click(button);
    expect(screen.getByRole("textbox", { name: "Nickname for this window" })).toHaveValue("Chart");
    await userEvent.keyboard("{Escape}");
    expect(onSave).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Edit nickname for this window" }));
    await userEvent.tab();
    expect(onSave.mock.calls).toEqual([["Chart"]]);
  });

  it("a cleared field saves the empty text, which removes the nickname", async () => {
    const { onSave } = mount({ nickname: "Left" });
    await userEvent.click(screen.getByRole("button", { name: "Edit nickname for this monitor" }));
    await userEvent.clear(screen.getByRole("textbox"));
    await userEvent.type(screen.getByRole("textbox"), "   {Enter}");
    expect(onSave.mock.calls).toEqual([[""]]);
  });
});
