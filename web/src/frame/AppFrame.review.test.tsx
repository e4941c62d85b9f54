import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { TradeSummary } from "../bridge/types";
import type { LibraryViewProps } from "../library/LibraryView";
import type { ReviewPageProps } from "../review/ReviewPage";
import { coreEvents } from "../bridge/events";
import { requestIntegrationsTab } from "../shared/windowNotices";
import { flush, installFakeCore } from "../test/fakeCore";
import { AppFrame } from "./AppFrame";
import { FRAME_HANDLERS, FrameProviders } from "../test/frameFixtures";

const trade = (id: string, clip_status: TradeSummary["clip_status"] = "ready") =>
  ({ id, instrument: `ES ${id}`, clip_status }) as TradeSummary;

const ROWS = [trade("a"), trade("p", "pending"), trade("b"), trade("c")];
let library: LibraryViewProps;
let review: ReviewPageProps;

// Stand-ins that hand the frame the rows a trade list would show and expose its actions.
vi.mock("../library/LibraryView", () => ({
  LibraryView: (props: LibraryViewProps) => {
    library = props;
    return <h1>Library</h1>;
  },
}));
vi.mock("../review/ReviewPage", () => ({
  ReviewPage: (props: ReviewPageProps) => {
    review = props;
    return <h1>{`Review ${props.trade.id} ${props.position ? `${props.position.index + 1}/${props.position.total}` : "-"}`}</h1>;
  },
}));

async function mount() {
  const core = installFakeCore(FRAME_HANDLERS);
  render(
    <FrameProviders>
      <AppFrame />
    </FrameProviders>,
  );
  act(() => library.onRows(ROWS));
  await act(() => flush());
  return { core, nav: screen.getByRole("navigation", { name: "Primary" }) };
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the Review in the frame", () => {
  it("steps through the ready rows only and records each step", async () => {
    const { core } = await mount();
    act(() => library.onOpenTrade(ROWS[0] as TradeSummary));
    expect(heading()).toBe("Review a 1/3");
    act(() => review.onStep(1, "hotkey"));
    expect(heading()).toBe("Review b 2/3");
    act(() => review.onStep(1, "button"));
    act(() => review.onStep(-1, "button"));
    expect(heading()).toBe("Review b 2/3");
    expect(core.tracked()).toEqual([
      { event: "review_nav", props: { direction: "next", via: "hotkey" } },
      { event: "review_nav", props: { direction: "next", via: "button" } },
      { event: "review_nav", props: { direction: "prev", via: "button" } },
    ]);
  });

  it("does nothing past either end or for a trade not among the rows", async () => {
    const { core } = await mount();
    act(() => library.onOpenTrade(ROWS[0] as TradeSummary));
    act(() => review.onStep(-1, "button"));
    expect(heading()).toBe("Review a 1/3");
    act(() => library.onOpenTrade(ROWS[3] as TradeSummary));
    act(() => review.onStep(1, "button"));
    expect(heading()).toBe("Review c 3/3");
    act(() => library.onOpenTrade(trade("elsewhere")));
    expect(heading()).toBe("Review elsewhere -");
    act(() => review.onStep(1, "button"));
    expect(heading()).toBe("Review elsewhere -");
    expect(core.tracked()).toEqual([]);
  });

  it("choosing a tab, the tab already shown included, closes the Review", async () => {
    const { nav } = await mount();
    act(() => library.onOpenTrade(ROWS[0] as TradeSummary));
    await userEvent.click(within(nav).getByRole("button", { name: "Library" }));
    expect(heading()).toBe("Library");
    act(() => library.onOpenTrade(ROWS[0] as TradeSummary));
    act(() => requestIntegrationsTab());
    expect(heading()).toBe("Integrations");
    await userEvent.click(within(nav).getByRole("button", { name: "Library" }));
    act(() => library.onNavigate("timeline"));
    expect(heading()).toBe("Timeline");
  });

  it("the back action closes the Review", async () => {
    await mount();
    act(() => library.onOpenTrade(ROWS[2] as TradeSummary));
    act(() => review.onBack());
    expect(heading()).toBe("Library");
  });

  it("the Library hears whether recording runs; the banner's Open Record shows the Record tab", async () => {
    const { nav } = await mount();
    expect(library.recordingActive).toBe(false);
    const resumed = { resumed: [{ id: "monitor-1", label: "DP-1", kind: "monitor" }], skipped: [] };
    act(() => coreEvents.deliver("recording://resumed", JSON.stringify(resumed)));
    expect(library.recordingActive).toBe(true);
    act(() => coreEvents.deliver("recording://warning", '{"kind":"disk-low","detail":"1 GB left"}'));
    await userEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Open Record" }));
    expect(within(nav).getByRole("button", { name: "Record" })).toHaveAttribute("aria-current", "page");
  });
});
