import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";

let broken = true;
function Fragile({ name }: { name: string }) {
  if (broken) throw new Error(`${name} failed`);
  return <p>{name} works</p>;
}

describe("ErrorBoundary", () => {
  it("shows the alert, logs what it caught, and Try again builds the view afresh", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    broken = true;
    render(
      <ErrorBoundary>
        <Fragile name="Library" />
      </ErrorBoundary>,
    );
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Something went wrong displaying this view.");
    expect(errors).toHaveBeenCalledWith("ErrorBoundary caught:", new Error("Library failed"), expect.stringContaining("Fragile"));
    broken = false;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("Library works")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a new key clears a caught error", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    broken = true;
    const view = render(
      <ErrorBoundary key="library:">
        <Fragile name="Library" />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert")).toBeInTheDocument();
    broken = false;
    view.rerender(
      <ErrorBoundary key="timeline:">
        <Fragile name="Timeline" />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Timeline works")).toBeInTheDocument();
  });

  it("uses a caller's fallback with the same try-again action", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    broken = true;
    render(
      <ErrorBoundary fallback={(tryAgain) => <button onClick={tryAgain}>Reload card</button>}>
        <Fragile name="Card" />
      </ErrorBoundary>,
    );
    broken = false;
    await userEvent.click(screen.getByRole("button", { name: "Reload card" }));
    expect(screen.getByText("Card works")).toBeInTheDocument();
  });
});
