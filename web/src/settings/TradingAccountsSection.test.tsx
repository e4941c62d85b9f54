import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { AccountAlias } from "../bridge/types";
import { AccountDisplayProvider } from "../shared/accountDisplay";
import { ToastProvider } from "../shared/toast";
import { accountsAnswer, aliasesAnswer, settingsAnswer } from "../test/coreRecords";
import { type Handler, flush, installFakeCore } from "../test/fakeCore";
import { TradingAccountsSection, accountTagSuggestions, withAccountTag } from "./TradingAccountsSection";

const ui = () => userEvent.setup({ delay: null });
const settle = () => act(() => flush(10));

const ALIASES: AccountAlias[] = [
  { id: "a1", account: "APEX-1", nickname: "Eval", tags: ["prop", "Eval"] },
  { id: "a2", account: "SIM-2", nickname: "", tags: ["Prop", "funded"] },
];

describe("account tags", () => {
  it("suggests each tag once, first form kept, in locale order", () => {
    expect(accountTagSuggestions(ALIASES)).toEqual(["Eval", "funded", "prop"]);
  });

  it.each<[string[], string, string[] | null]>([
    [[], "Prop", ["prop"]],
    [["Prop"], "prop", null],
    [[], "   ", null],
    [["x"], " new ", ["x", "new"]],
  ])("adding to %j the text %j", (current, text, result) => {
    expect(withAccountTag(current, text, accountTagSuggestions(ALIASES))).toEqual(result);
  });
});

async function mount(handlers: Record<string, Handler> = {}, accounts = ["APEX-1", "SIM-3"]) {
  const core = installFakeCore({
    get_settings: () => settingsAnswer({ mask_accounts: false }),
    list_accounts: () => accountsAnswer(accounts),
    list_account_aliases: () => aliasesAnswer(ALIASES),
    set_account_alias: () => null,
    set_account_tags: () => null,
    set_account_mask: () => null,
    ...handlers,
  });
  render(
    <ToastProvider>
      <AccountDisplayProvider>
        <TradingAccountsSection />
      </AccountDisplayProvider>
    </ToastProvider>,
  );
  await settle();
  return { core };
}

describe("TradingAccountsSection", () => {
  it("says so when there are no accounts", async () => {
    await mount({}, []);
    expect(screen.getByText("No accounts yet — they appear here after your first recorded trade.")).toBeInTheDocument();
  });

  it("adds a tag on comma in the form another account has, without the comma", async () => {
    const { core } = await mount();
    const input = screen.getByLabelText("Add tag for SIM-3");
    await ui().type(input, "Prop,");
    await settle();
    expect(core.callsOf("set_account_tags").map((c) => c.args)).toEqual([{ account: "SIM-3", tags: ["prop"] }]);
    expect(input).toHaveValue("");
    await ui().type(screen.getByLabelText("Add tag for APEX-1"), "PROP{Enter}");
    await settle();
    expect(core.callsOf("set_account_tags")).toHaveLength(1);
  });

  it("removes a tag and saves a changed nickname on blur only", async () => {
    const { core } = await mount();
    await ui().click(screen.getByRole("button", { name: "Remove tag prop from APEX-1" }));
    await settle();
    expect(core.callsOf("set_account_tags").map((c) => c.args)).toEqual([{ account: "APEX-1", tags: ["Eval"] }]);
    const nick = screen.getByLabelText("Nickname for APEX-1");
    fireEvent.change(nick, { target: { value: " Eval " } });
    fireEvent.blur(nick);
    expect(core.callsOf("set_account_alias")).toEqual([]);
    const other = screen.getByLabelText("Nickname for SIM-3");
    await ui().type(other, "Sim{Enter}");
    await settle();
    expect(core.callsOf("set_account_alias").map((c) => c.args)).toEqual([
      { alias: { id: "", account: "SIM-3", nickname: "Sim", tags: [] } },
    ]);
  });

  it("shows a failed tag update", async () => {
    await mount({
      set_account_tags: () => {
        throw "database is locked";
      },
    });
    await ui().type(screen.getByLabelText("Add tag for SIM-3"), "x{Enter}");
    await settle();
    expect(screen.getByText("Tag update failed — database is locked")).toBeInTheDocument();
  });

  it("switches masking; the modes are disabled while it is off", async () => {
    const { core } = await mount();
    const radio = screen.getByLabelText("Show nicknames, hide account numbers");
    expect(radio).toBeDisabled();
    await ui().click(screen.getByRole("checkbox", { name: "Hide account numbers" }));
    await settle();
    expect(radio).toBeEnabled();
    await ui().click(radio);
    await settle();
    expect(core.callsOf("set_account_mask").map((c) => c.args)).toEqual([
      { mask: true, mode: "all" },
      { mask: true, mode: "nicknames" },
    ]);
  });
});
