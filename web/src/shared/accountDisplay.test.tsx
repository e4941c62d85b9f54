import { useEffect } from "react";
import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coreEvents } from "../bridge/events";
import type { AccountAlias, AccountMaskMode } from "../bridge/types";
import { type Deferred, deferred, flush, installFakeCore } from "../test/fakeCore";
import {
  type AccountDisplay,
  AccountDisplayProvider,
  type MaskState,
  accountLabel,
  numberingList,
  useAccountDisplay,
} from "./accountDisplay";

const alias = (account: string, nickname: string): AccountAlias => ({ id: `id-${account}`, account, nickname, tags: [] });

describe("account labels", () => {
  const aliases = [alias("Alpha", "Main"), alias("gamma", "")];
  const accounts = ["beta", "gamma", "Alpha"];
  const all: MaskState = { masked: true, maskMode: "all" };
  const nicknames: MaskState = { masked: true, maskMode: "nicknames" };
  const open: MaskState = { masked: false, maskMode: "all" };

  it.each([
    ["Alpha", open, [], "Main"],
    ["beta", open, [], "beta"],
    ["gamma", open, [], "gamma"],
    ["Alpha", all, [], "Account 1"],
    ["beta", all, [], "Account 2"],
    ["gamma", all, [], "Account 3"],
    ["Alpha", nicknames, [], "Main"],
    ["beta", nicknames, [], "Account 2"],
    ["gamma", nicknames, [], "Account 3"],
    ["Delta", all, ["Delta"], "Account 3"],
    ["gamma", all, ["Delta"], "Account 4"],
    ["Zulu", all, [], "Account"],
    ["Zulu", open, [], "Zulu"],
  ] as [string, MaskState, string[], string][])("%s %j extra %j -> %s", (account, mask, extra, label) => {
    expect(accountLabel(account, mask, aliases, numberingList(accounts, extra))).toBe(label);
  });

  it("numbers by lower-cased texts, each once, equal texts in their order", () => {
    expect(numberingList(["beta", "Alpha", "ALPHA", "alpha"], ["beta", "Gamma", "alpha"])).toEqual([
      "Alpha",
      "ALPHA",
      "alpha",
      "beta",
      "Gamma",
    ]);
  });
});

let display: AccountDisplay;
function Grab({ extra }: { extra?: string[] }) {
  const value = useAccountDisplay(extra);
  useEffect(() => {
    display = value;
  });
  return null;
}

interface Setup {
  settings?: () => unknown;
  accounts?: () => unknown;
  mask?: (args: Record<string, unknown>) => unknown;
}

function mount(setup: Setup = {}, extra?: string[]) {
  const core = installFakeCore({
    list_accounts: setup.accounts ?? (() => ["beta", "Alpha"]),
    list_account_aliases: () => [alias("Alpha", "Main")],
    get_settings: setup.settings ?? (() => ({ mask_accounts: true, account_mask_mode: "all" })),
    set_account_mask: setup.mask ?? (() => null),
  });
  const view = render(
    <AccountDisplayProvider>
      <Grab extra={extra} />
    </AccountDisplayProvider>,
  );
  return { core, view };
}

describe("AccountDisplayProvider", () => {
  afterEach(() => vi.useRealTimers());

  it("reads the accounts, nicknames and mask settings, then labels", async () => {
    mount({}, ["Carol"]);
    expect(display.ready).toBe(false);
    await act(() => flush(5));
    expect(display.ready).toBe(true);
    expect(display.masked).toBe(true);
    expect(["Alpha", "beta", "Carol"].map(display.label)).toEqual(["Account 1", "Account 2", "Account 3"]);
  });

  it("becomes ready with the defaults when the settings cannot be read", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    mount({
      settings: () => {
        throw "settings unreadable";
      },
    });
    await act(() => flush(5));
    expect(display.ready).toBe(true);
    expect(display.masked).toBe(false);
    expect(display.label("Alpha")).toBe("Main");
    expect(errors).toHaveBeenCalledWith("getSettings failed:", "settings unreadable");
  });

  it("refreshes every 30 s and on clip-added", async () => {
    vi.useFakeTimers();
    const { core } = mount();
    await act(() => flush(5));
    expect(core.callsOf("list_accounts")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(30_000);
      await flush(5);
    });
    expect(core.callsOf("list_accounts")).toHaveLength(2);
    await act(async () => {
      coreEvents.deliver("clip-added", "null");
      await flush(5);
    });
    expect(core.callsOf("list_accounts")).toHaveLength(3);
    expect(core.callsOf("list_account_aliases")).toHaveLength(3);
    expect(core.callsOf("get_settings")).toHaveLength(1);
  });

  it("a mask change applies at once, is tracked and sent", async () => {
    const { core } = mount();
    await act(() => flush(5));
    act(() => display.setMask(true, "nicknames"));
    expect(display.maskMode).toBe("nicknames");
    expect(display.label("Alpha")).toBe("Main");
    await act(() => flush(5));
    expect(core.callsOf("set_account_mask")[0]?.args).toEqual({ mask: true, mode: "nicknames" });
    expect(core.tracked()).toEqual([
      { event: "feature_used", props: { feature: "account_mask_toggled", enabled: true, mode: "nicknames" } },
    ]);
  });

  it("only the latest failed mask change rolls back, to what it saw when it started", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const answers: Deferred[] = [];
    mount({
      mask: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    });
    await act(() => flush(5));
    const state = () => [display.masked, display.maskMode] as [boolean, AccountMaskMode];
    expect(state()).toEqual([true, "all"]);

    act(() => display.setMask(false, "all"));
    act(() => display.setMask(true, "nicknames"));
    await act(() => flush(5));
    // The older change fails after a newer one started: nothing is undone.
    await act(async () => {
      answers[0]?.reject("store locked");
      await flush(5);
    });
    expect(state()).toEqual([true, "nicknames"]);
    // The latest fails: back to the values it saw, those of the change before it.
    await act(async () => {
      answers[1]?.reject("store locked");
      await flush(5);
    });
    expect(state()).toEqual([false, "all"]);
    expect(console.error).toHaveBeenCalledWith("setAccountMask failed:", "store locked");
  });

  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Grab />)).toThrow("useAccountDisplay must be used within <AccountDisplayProvider>");
  });
});
