// Trading-account names as the page shows them, with the masking used for screenshots.

import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { bridge as defaultBridge } from "../bridge/commandBridge";
import type { CommandBridge } from "../bridge/commandBridge";
import { Subscriptions } from "../bridge/subscriptions";
import type { AccountAlias, AccountMaskMode } from "../bridge/types";

export const ACCOUNT_REFRESH_MS = 30_000;

export interface MaskState {
  masked: boolean;
  maskMode: AccountMaskMode;
}

/** Accounts followed by extras, each text once (first kept), ordered by their lower-cased texts. */
export function numberingList(accounts: readonly string[], extra: readonly string[] = []): string[] {
  const seen = new Set<string>();
  const list: string[] = [];
  for (const a of [...accounts, ...extra]) {
    if (seen.has(a)) continue;
    seen.add(a);
    list.push(a);
  }
  // Array.prototype.sort is stable: texts equal when lower-cased keep their order.
  return list.sort((a, b) => {
    const x = a.toLowerCase();
    const y = b.toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

/** The display text of one account. */
export function accountLabel(
  account: string,
  mask: MaskState,
  aliases: readonly AccountAlias[],
  numbering: readonly string[],
): string {
  const nickname = aliases.find((a) => a.account === account)?.nickname ?? "";
  if (!mask.masked) return nickname !== "" ? nickname : account;
  if (mask.maskMode === "nicknames" && nickname !== "") return nickname;
  const position = numbering.indexOf(account);
  return position < 0 ? "Account" : `Account ${position + 1}`;
}

interface AccountDisplayContextValue extends MaskState {
  accounts: string[];
  aliases: AccountAlias[];
  ready: boolean;
  setMask: (masked: boolean, mode: AccountMaskMode) => void;
  refresh: () => void;
}

const AccountDisplayContext = createContext<AccountDisplayContextValue | null>(null);

export function AccountDisplayProvider({
  children,
  bridge = defaultBridge,
}: {
  children: ReactNode;
  bridge?: CommandBridge;
}) {
  const [accounts, setAccounts] = useState<string[]>([]);
  const [aliases, setAliases] = useState<AccountAlias[]>([]);
  const [mask, setMaskState] = useState<MaskState>({ masked: false, maskMode: "all" });
  const [ready, setReady] = useState(false);
  const [refreshCount, setRefreshCount] = useState(0);
  const maskRef = useRef(mask);
  const maskSeq = useRef(0);
  const ended = useRef(false);

  useEffect(() => {
    maskRef.current = mask;
  }, [mask]);

  useEffect(() => {
    ended.current = false;
    return () => {
      ended.current = true;
    };
  }, []);

  // The lists, at start and on every refresh; an answer is dropped only once the provider
  // ended, so the last answer of each list wins.
  useEffect(() => {
    bridge.listAccounts().then(
      (list) => {
        if (!ended.current) setAccounts(list);
      },
      (e: unknown) => console.error("listAccounts failed:", e),
    );
    bridge.listAccountAliases().then(
      (list) => {
        if (!ended.current) setAliases(list);
      },
      (e: unknown) => console.error("listAccountAliases failed:", e),
    );
  }, [bridge, refreshCount]);

  // The mask settings, once.
  useEffect(() => {
    let gone = false;
    bridge.getSettings().then(
      (s) => {
        if (gone) return;
        setMaskState({ masked: s.mask_accounts, maskMode: s.account_mask_mode });
        setReady(true);
      },
      (e: unknown) => {
        if (gone) return;
        console.error("getSettings failed:", e);
        setReady(true);
      },
    );
    return () => {
      gone = true;
    };
  }, [bridge]);

  const refresh = useCallback(() => setRefreshCount((n) => n + 1), []);

  useEffect(() => {
    const timer = setInterval(refresh, ACCOUNT_REFRESH_MS);
    const subs = new Subscriptions();
    subs.listen("clip-added", refresh, "listen clip-added failed:");
    return () => {
      clearInterval(timer);
      subs.end();
    };
  }, [refresh]);

  const setMask = useCallback(
    (masked: boolean, mode: AccountMaskMode) => {
      const before = maskRef.current;
      const seq = ++maskSeq.current;
      const next = { masked, maskMode: mode };
      maskRef.current = next;
      setMaskState(next);
      bridge.track("feature_used", { feature: "account_mask_toggled", enabled: masked, mode });
      bridge.setAccountMask(masked, mode).catch((e: unknown) => {
        console.error("setAccountMask failed:", e);
        // Only the latest change rolls back, to what it saw when it started.
        if (seq === maskSeq.current && !ended.current) {
          maskRef.current = before;
          setMaskState(before);
        }
      });
    },
    [bridge],
  );

  const value = useMemo(
    () => ({ accounts, aliases, ...mask, ready, setMask, refresh }),
    [accounts, aliases, mask, ready, setMask, refresh],
  );

  return <AccountDisplayContext.Provider value={value}>{children}</AccountDisplayContext.Provider>;
}

export interface AccountDisplay extends MaskState {
  label: (account: string) => string;
  ready: boolean;
  setMask: (masked: boolean, mode: AccountMaskMode) => void;
  refresh: () => void;
}

/** Views pass the accounts they are about to show, so masked numbers cover them too. */
export function useAccountDisplay(extraAccounts?: readonly string[]): AccountDisplay {
  const ctx = useContext(AccountDisplayContext);
  if (!ctx) throw new Error("useAccountDisplay must be used within <AccountDisplayProvider>");
  const extraKey = extraAccounts ? JSON.stringify(extraAccounts) : "";
  const { accounts, aliases, masked, maskMode, ready, setMask, refresh } = ctx;
  const label = useMemo(() => {
    const extra = extraKey === "" ? [] : (JSON.parse(extraKey) as string[]);
    const numbering = numberingList(accounts, extra);
    const state = { masked, maskMode };
    return (account: string) => accountLabel(account, state, aliases, numbering);
  }, [accounts, aliases, masked, maskMode, extraKey]);
  return { label, masked, maskMode, ready, setMask, refresh };
}
