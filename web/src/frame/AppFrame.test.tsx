import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { coreEvents } from "../bridge/events";
import { requestIntegrationsTab } from "../shared/windowNotices";
import { flush, installFakeCore } from "../test/fakeCore";
import { FRAME_HANDLERS } from "../test/frameFixtures";
import { AppRoot } from "./AppRoot";

async function mountApp() {
  const core = installFakeCore({
    ...FRAME_HANDLERS,
    pending_crash_report: () => null,
    list_trades: () => [],
    list_open_positions: () => [],
    list_tags: () => [],
  });
  render(<AppRoot />);
  await act(() => flush(5));
  const nav = screen.getByRole("navigation", { name: "Primary" });
  return { core, nav, user: userEvent.setup() };
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("AppFrame", () => {
  it("shows the five tabs in order, Library current at start", async () => {
    const { nav } = await mountApp();
    const tabs = within(nav.querySelector(".nav-tabs") as HTMLElement).getAllByRole("button");
    expect(tabs.map((t) => t.textContent)).toEqual(["Library", "Timeline", "Record", "Integrations", "Settings"]);
    expect(within(nav).getByRole("button", { name: "Library" })).toHaveAttribute("aria-current", "page");
    expect(tabs.filter((t) => t.hasAttribute("aria-current"))).toHaveLength(1);
    expect(within(nav).getByRole("img", { name: "Velto" })).toHaveClass("brand-lockup");
    expect(within(nav).getByRole("status", { name: "Idle, not recording" })).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Library" })).toBeInTheDocument();
  });

  it("a left view is removed, not hidden", async () => {
    const { nav, user } = await mountApp();
    await user.click(within(nav).getByRole("button", { name: "Record" }));
    expect(within(nav).getByRole("button", { name: "Record" })).toHaveAttribute("aria-current", "page");
    expect(screen.getAllByRole("heading", { level: 1 })).toHaveLength(1);
    expect(heading()).toBe("Record");
    expect(screen.queryByText("Library", { selector: "h1" })).toBeNull();
  });

  it("records settings_opened only for Settings", async () => {
    const { core, nav, user } = await mountApp();
    await user.click(within(nav).getByRole("button", { name: "Timeline" }));
    await user.click(within(nav).getByRole("button", { name: "Settings" }));
    expect(core.tracked()).toEqual([{ event: "feature_used", props: { feature: "settings_opened" } }]);
    expect(screen.getByRole("heading", { name: "Appearance" })).toBeInTheDocument();
  });

  it("an Integrations request shows that tab and records nothing", async () => {
    const { core, nav } = await mountApp();
    act(() => requestIntegrationsTab());
    expect(within(nav).getByRole("button", { name: "Integrations" })).toHaveAttribute("aria-current", "page");
    expect(heading()).toBe("Integrations");
    expect(core.tracked()).toEqual([]);
  });

  it("clip-added shows a success toast", async () => {
    await mountApp();
    act(() => coreEvents.deliver("clip-added", "null"));
    const region = screen.getByRole("region", { name: "Notifications" });
    expect(region.querySelector(".toast--success")).toHaveTextContent("Clip ready ✓");
  });
});
