import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LibraryView, type LibraryViewProps } from "./LibraryView";
import { libraryMode } from "./summary/summaryMemory";

// The two bodies are tested on their own; here they only say which one is shown.
vi.mock("./list/TradeList", () => ({
  TradeList: () => (
    <div>
      trade list
      <input aria-label="Min points" type="number" />
    </div>
  ),
}));
vi.mock("./summary/SummaryView", () => ({ SummaryView: () => <div>summary body</div> }));

const props: LibraryViewProps = { onOpenTrade: () => {}, onNavigate: () => {}, onRows: () => {} };

beforeEach(() => {
  libraryMode.set("trades");
});

describe("LibraryView", () => {
  it("has the two mode tabs with their shortcut titles, Trades first", () => {
    render(<LibraryView {...props} />);
    const tabs = screen.getAllByRole("tab");
    expect(screen.getByRole("tablist", { name: "Library view" })).toBeInTheDocument();
    expect(tabs.map((t) => [t.textContent, t.getAttribute("title"), t.getAttribute("aria-selected")])).toEqual([
      ["Trades", "Trades (Ctrl+Shift+S)", "true"],
      ["Summary", "Summary (Ctrl+Shift+S)", "false"],
    ]);
    expect(screen.getByText("trade list")).toBeInTheDocument();
    expect(screen.queryByText(/not a broker statement/)).toBeNull();
  });

  it("Summary shows the note and the info mark; the mode outlives the view", async () => {
    const user = userEvent.setup();
    const { unmount } = render(<LibraryView {...props} />);
    await user.click(screen.getByRole("tab", { name: "Summary" }));
    expect(screen.getByText("summary body")).toBeInTheDocument();
    expect(screen.getByText(/^Based on trades captured by Velto — not a broker statement\./)).toBeInTheDocument();
    const info = screen.getByLabelText(/^Velto only knows about trades that executed while it was running/);
    expect(info).toHaveAttribute("tabindex", "0");
    expect(info.getAttribute("title")).toMatch(/Treat these stats as your review journal — not an account statement\.$/);
    unmount();
    render(<LibraryView {...props} />);
    expect(screen.getByRole("tab", { name: "Summary" })).toHaveAttribute("aria-selected", "true");
  });

  it.each([
    [{ ctrlKey: true, shiftKey: true }, "summary"],
    [{ metaKey: true, shiftKey: true }, "summary"],
    [{ ctrlKey: true, shiftKey: true, altKey: true }, "trades"],
    [{ ctrlKey: true }, "trades"],
    [{ shiftKey: true }, "trades"],
  ])("key S with %j gives %s", (mods, mode) => {
    render(<LibraryView {...props} />);
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "S", bubbles: true, cancelable: true, ...mods }));
    });
    expect(libraryMode.get()).toBe(mode);
  });

  it("the shortcut toggles back and forth, not while typing in a field or once handled", async () => {
    const user = userEvent.setup();
    render(<LibraryView {...props} />);
    await user.keyboard("{Control>}{Shift>}s{/Shift}{/Control}");
    expect(libraryMode.get()).toBe("summary");
    await user.keyboard("{Control>}{Shift>}S{/Shift}{/Control}");
    expect(libraryMode.get()).toBe("trades");
    await user.click(screen.getByRole("spinbutton", { name: "Min points" }));
    await user.keyboard("{Control>}{Shift>}s{/Shift}{/Control}");
    expect(libraryMode.get()).toBe("trades");
    const handled = new KeyboardEvent("keydown", { key: "s", ctrlKey: true, shiftKey: true, cancelable: true });
    handled.preventDefault();
    act(() => {
      window.dispatchEvent(handled);
    });
    expect(libraryMode.get()).toBe("trades");
  });
});
