import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { AccountAlias, AccountMaskMode } from "../bridge/types";
import { useAccountDisplay } from "../shared/accountDisplay";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { Section } from "./Section";

/** Every account tag once (the first form of texts equal but for case), in the locale's order. */
export function accountTagSuggestions(aliases: readonly AccountAlias[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const a of aliases) {
    for (const t of a.tags) {
      const k = t.toLowerCase();
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(t);
    }
  }
  return out.sort((x, y) => x.localeCompare(y));
}

/** The tag list after adding `text`, or null when nothing is to be added. */
export function withAccountTag(current: readonly string[], text: string, suggestions: readonly string[]): string[] | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const lower = trimmed.toLowerCase();
  const tag = suggestions.find((s) => s.toLowerCase() === lower) ?? trimmed;
  if (current.some((t) => t.toLowerCase() === tag.toLowerCase())) return null;
  return [...current, tag];
}

const MODES: [AccountMaskMode, string][] = [
  ["all", "Hide everything"],
  ["nicknames", "Show nicknames, hide account numbers"],
];

function AccountRow({
  account,
  alias,
  suggestions,
  onChanged,
}: {
  account: string;
  alias: AccountAlias | undefined;
  suggestions: string[];
  onChanged: () => void;
}) {
  const toast = useToast();
  const stored = alias?.nickname ?? "";
  const tags = alias?.tags ?? [];
  const [nickname, setNickname] = useState(stored);
  const [adding, setAdding] = useState("");

  const saveNickname = () => {
    if (nickname.trim() === stored.trim()) return;
    bridge
      .setAccountAlias({ id: alias?.id ?? "", account, nickname, tags: [] })
      .then(onChanged, (e: unknown) => toast.show(`Nickname failed — ${String(e)}`, "error", LONG_TOAST_MS));
  };
  const saveTags = (next: string[]) => {
    bridge
      .setAccountTags(account, next)
      .then(onChanged, (e: unknown) => toast.show(`Tag update failed — ${String(e)}`, "error", LONG_TOAST_MS));
  };

  return (
    <li className="manage-account">
      <span className="manage-account-id mono">{account}</span>
      <input
        className="set-input"
        placeholder="Add a nickname"
        aria-label={`Nickname for ${account}`}
        value={nickname}
        onChange={(e) => setNickname(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
        onBlur={saveNickname}
      />
      <div className="acct-tags" role="group" aria-label={`Tags for ${account}`}>
        {tags.map((t) => (
          <span className="acct-tag-chip" key={t}>
            {t}
            <button
              type="button"
              className="acct-tag-x"
              aria-label={`Remove tag ${t} from ${account}`}
              onClick={() => saveTags(tags.filter((x) => x !== t))}
            >
              ×
            </button>
          </span>
        ))}
        <input
          className="set-input acct-tag-input"
          placeholder="Add tag"
          aria-label={`Add tag for ${account}`}
          list="acct-tag-suggestions"
          value={adding}
          onChange={(e) => setAdding(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === ",") {
              e.preventDefault();
              const next = withAccountTag(tags, adding, suggestions);
              setAdding("");
              if (next) saveTags(next);
            } else if (e.key === "Escape") {
              setAdding("");
            }
          }}
          onBlur={() => setAdding("")}
        />
      </div>
    </li>
  );
}

/** "Trading accounts": nicknames, account tags and the masking of account numbers. */
export function TradingAccountsSection() {
  const { masked, maskMode, setMask, refresh } = useAccountDisplay();
  const [accounts, setAccounts] = useState<string[]>([]);
  const [aliases, setAliases] = useState<AccountAlias[]>([]);
  const gone = useRef(false);

  const load = useCallback(() => {
    bridge.listAccounts().then(
      (list) => {
        if (!gone.current) setAccounts(list);
      },
      (e: unknown) => console.error("listAccounts failed:", e),
    );
    bridge.listAccountAliases().then(
      (list) => {
        if (!gone.current) setAliases(list);
      },
      (e: unknown) => console.error("listAccountAliases failed:", e),
    );
    refresh();
  }, [refresh]);

  useEffect(() => {
    gone.current = false;
    load();
    return () => {
      gone.current = true;
    };
  }, [load]);

  const suggestions = accountTagSuggestions(aliases);

  return (
    <Section
      title="Trading accounts"
      note="Give each trading account a name you'll recognize. Nicknames are labels only — they change how accounts are shown in your library, never how trades are stored. Tags group accounts — by firm, funded/eval status, or anything else — and power the library's account-tag filter."
    >
      <label className="check">
        <input
          type="checkbox"
          aria-label="Hide account numbers"
          checked={masked}
          onChange={(e) => setMask(e.target.checked, maskMode)}
        />
        Hide account numbers
      </label>
      <p className="set-section-note">
        For screenshots and streams. Accounts stay hidden until you turn this off — the eye in the top bar is the quick
        switch. This list below always shows your real account ids, so you can still match them to nicknames.
      </p>
      <div className="mask-modes" role="radiogroup" aria-label="What to hide">
        {MODES.map(([mode, label]) => (
          <label key={mode} className={`check mask-mode${masked ? "" : " is-disabled"}`}>
            <input
              type="radio"
              name="account-mask-mode"
              value={mode}
              checked={maskMode === mode}
              disabled={!masked}
              onChange={() => setMask(true, mode)}
            />
            {label}
          </label>
        ))}
      </div>
      {accounts.length === 0 ? (
        <p className="src-empty">No accounts yet — they appear here after your first recorded trade.</p>
      ) : (
        <ul className="manage-accounts">
          {accounts.map((a) => {
            const alias = aliases.find((x) => x.account === a);
            return (
              // The stored nickname is part of the key, so the input is rebuilt when it changes.
              <AccountRow
                key={`${a}\u0000${alias?.nickname ?? ""}`}
                account={a}
                alias={alias}
                suggestions={suggestions}
                onChanged={load}
              />
            );
          })}
        </ul>
      )}
      <datalist id="acct-tag-suggestions">
        {suggestions.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
    </Section>
  );
}
