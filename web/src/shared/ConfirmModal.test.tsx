import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ConfirmModal } from "./ConfirmModal";

function open(body: React.ReactNode = <input aria-label="Note" />) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  render(
    <ConfirmModal
      title="Delete 3 trades?"
      body={body}
      confirmLabel="Delete"
      confirmTone="danger"
      onConfirm={onConfirm}
      onCancel={onCancel}
    />,
  );
  return { onConfirm, onCancel, user: userEvent.setup() };
}

describe("ConfirmModal", () => {
  it("is a modal dialog named by its title with the confirm button focused", () => {
    open();
    const dialog = screen.getByRole("dialog", { name: "Delete 3 trades?" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Cancel", "Delete"]);
    expect(screen.getByRole("button", { name: "Delete" })).toHaveFocus();
    expect(screen.getByRole("button", { name: "Delete" })).toHaveClass("btn--danger");
  });

  it("confirms and cancels through its buttons", async () => {
    const { onConfirm, onCancel, user } = open();
    await user.click(screen.getByRole("button", { name: "Delete" }));
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("Escape cancels, even from an input of the body", async () => {
    const { onCancel, user } = open();
    await user.click(screen.getByLabelText("Note"));
    await user.keyboard("abc{Escape}");
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("Tab and Shift+Tab cycle inside the panel", async () => {
    const { user } = open(
      <>
        <a href="#x">Link</a>
        <input aria-label="Note" />
        <span tabIndex={-1}>not in the cycle</span>
        <div tabIndex={0}>Focusable block</div>
      </>,
    );
    const link = screen.getByRole("link", { name: "Link" });
    const confirm = screen.getByRole("button", { name: "Delete" });
    expect(confirm).toHaveFocus();
    await user.tab();
    expect(link).toHaveFocus();
    await user.tab({ shift: true });
    expect(confirm).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByText("Focusable block")).toHaveFocus();
  });

  it("a click on the backdrop cancels, a click on the panel does not", async () => {
    const { onCancel, user } = open();
    await user.click(screen.getByRole("dialog"));
    expect(onCancel).not.toHaveBeenCalled();
    await user.click(document.querySelector(".modal-backdrop") as HTMLElement);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
