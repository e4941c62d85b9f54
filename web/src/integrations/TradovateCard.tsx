import { useCallback, useEffect, useRef, useState } from "react";
import { SIGN_IN_NOT_CONFIGURED, useAuth } from "../auth/AuthProvider";
import { errorText } from "../auth/errorText";
import { bridge } from "../bridge/commandBridge";
import { shell } from "../bridge/shell";
import type { Environment, TradovateSettings, TradovateStatus } from "../bridge/types";
import { readBuildSettings } from "../build/buildSettings";

export const CLAIM_INTERVAL_MS = 2000;
export const CLAIM_DEADLINE_MS = 300_000;
export const SIGN_IN_FIRST = "Sign in to Velto first.";
export const TOO_LONG = "That took too long. Connect Tradovate again to retry.";
export const DISCONNECTED =
  "Disconnected on this computer. To revoke Velto's access entirely, remove it in your Tradovate account settings.";
const GUIDE_PATH = "/docs/guides/getting-trades-in/#tradovate";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function openGuide() {
  const site = readBuildSettings().siteUrl.replace(/\/+$/, "");
  shell.openUrl(`${site}${GUIDE_PATH}`).catch((e: unknown) => console.error("openUrl failed:", e));
}

function CardHead({ pill }: { pill: "capturing" | "connected" | "off" }) {
  const text = pill === "capturing" ? "Capturing" : pill === "connected" ? "Connected" : "Not connected";
  return (
    <div className="integration-card-head">
      <span className="tradovate-mark" aria-hidden="true">
        T
      </span>
      <div className="tradovate-title">
        <strong>
          Tradovate <span className="integration-beta">Beta</span>
        </strong>
        <span className="tradovate-sub">Capture fills from every platform you trade Tradovate through.</span>
      </div>
      <span className={`tradovate-pill tradovate-pill--${pill}`}>
        <span className="tradovate-pill-dot" aria-hidden="true" />
        {text}
      </span>
    </div>
  );
}

/** Links the trader's Tradovate login through the bridge and chooses what to capture. */
export function TradovateCard() {
  const { configured } = useAuth();
  if (!configured) {
    return (
      <article className="integration-card tradovate-card" aria-label="Tradovate">
        <CardHead pill="off" />
        <p className="tradovate-message">{SIGN_IN_NOT_CONFIGURED}</p>
      </article>
    );
  }
  return <LinkCard />;
}

function LinkCard() {
  const { session } = useAuth();
  const [settings, setSettings] = useState<TradovateSettings | null>(null);
  const [status, setStatus] = useState<TradovateStatus | null>(null);
  const [accounts, setAccounts] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const gone = useRef(false);
  // A refresh during the wait replaces the token: every claim sends the current one.
  const token = useRef<string | null>(null);
  useEffect(() => {
    token.current = session?.access_token ?? null;
  }, [session]);

  const loadAccounts = useCallback(() => {
    setAccounts(null);
    bridge.tradovateListAccounts().then(
      (list) => {
        if (!gone.current) setAccounts(list);
      },
      (e: unknown) => {
        console.error("tradovateListAccounts failed:", e);
        if (gone.current) return;
        setAccounts([]);
        setMessage(errorText(e));
      },
    );
  }, []);

  // The account list follows the link: loaded whenever it turns on, dropped when it turns off.
  const linkedSeen = useRef(false);
  const loadStatus = useCallback(() => {
    bridge.tradovateStatus().then(
      (s) => {
        if (gone.current) return;
        setStatus(s);
        if (s.authorized === linkedSeen.current) return;
        linkedSeen.current = s.authorized;
        if (s.authorized) loadAccounts();
        else setAccounts(null);
      },
      (e: unknown) => console.error("tradovateStatus failed:", e),
    );
  }, [loadAccounts]);

  useEffect(() => {
    gone.current = false;
    bridge.tradovateGetSettings().then(
      (s) => {
        if (!gone.current) setSettings(s);
      },
      (e: unknown) => console.error("tradovateGetSettings failed:", e),
    );
    loadStatus();
    return () => {
      gone.current = true;
    };
  }, [loadStatus]);

  const linked = status?.authorized ?? false;
  const capturing = status?.connected ?? false;

  if (!settings) return null;

  const save = (next: TradovateSettings) => {
    setSettings(next);
    bridge.tradovateSetSettings(next).catch((e: unknown) => console.error("tradovateSetSettings failed:", e));
  };

  const toggleAccount = (name: string) => {
    const on = settings.accounts.includes(name);
    save({
      ...settings,
      accounts: on ? settings.accounts.filter((a) => a !== name) : [...settings.accounts, name],
    });
  };

  const connect = async () => {
    if (!token.current) {
      setMessage(SIGN_IN_FIRST);
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      const start = await bridge.tradovateBeginConnect(settings.environment);
      await shell.openUrl(start.authorizeUrl);
      const deadline = Date.now() + CLAIM_DEADLINE_MS;
      let done = false;
      while (Date.now() < deadline) {
        if (gone.current) return;
        await sleep(CLAIM_INTERVAL_MS);
        if (gone.current) return;
        if (await bridge.tradovateClaim(start.state, token.current ?? "")) {
          setMessage(null);
          loadStatus();
          done = true;
          break;
        }
      }
      if (!done && !gone.current) setMessage(TOO_LONG);
    } catch (e) {
      if (!gone.current) setMessage(errorText(e));
    } finally {
      if (!gone.current) setBusy(false);
    }
  };

  const disconnect = () => {
    bridge.tradovateDisconnect().then(
      () => {
        if (gone.current) return;
        setMessage(DISCONNECTED);
        loadStatus();
      },
      (e: unknown) => {
        if (!gone.current) setMessage(errorText(e));
      },
    );
  };

  const ready = settings.enabled && settings.accounts.length > 0;

  return (
    <article className="integration-card tradovate-card" aria-label="Tradovate">
      <CardHead pill={capturing ? "capturing" : linked ? "connected" : "off"} />
      <label className="tradovate-field">
        <span>Environment</span>
        <select
          value={settings.environment}
          disabled={linked || busy}
          onChange={(e) => save({ ...settings, environment: e.target.value as Environment })}
        >
          <option value="demo">Demo</option>
          <option value="live">Live</option>
        </select>
      </label>
      {linked ? (
        <>
          <label className="tradovate-field tradovate-field--check">
            <input
              type="checkbox"
              checked={settings.enabled}
              onChange={(e) => save({ ...settings, enabled: e.target.checked })}
            />
            <span>Capture Tradovate fills while recording</span>
          </label>
          {ready && !capturing && <p className="tradovate-line">Velto will connect when you start recording.</p>}
          {settings.enabled && settings.accounts.length === 0 && (
            <p className="tradovate-line tradovate-warn">
              No accounts selected — Velto will not capture any Tradovate fills yet.
            </p>
          )}
          {!settings.enabled && settings.accounts.length > 0 && (
            <p className="tradovate-line tradovate-warn">
              Capture is off — selected accounts will not be recorded until you turn it on.
            </p>
          )}
          <div className="tradovate-accounts-head">
            <span>Accounts to capture</span>
            <button type="button" className="integration-link" onClick={loadAccounts}>
              Refresh
            </button>
          </div>
          {accounts === null ? (
            <p className="tradovate-line">Loading accounts…</p>
          ) : accounts.length === 0 ? (
            <p className="tradovate-line tradovate-warn">This Tradovate login has no accounts Velto can capture.</p>
          ) : (
            <ul className="tradovate-accounts">
              {accounts.map((name) => (
                <li key={name}>
                  <label className="tradovate-account">
                    <input
                      type="checkbox"
                      checked={settings.accounts.includes(name)}
                      onChange={() => toggleAccount(name)}
                    />
                    <span className="tradovate-account-name">{name}</span>
                  </label>
                </li>
              ))}
            </ul>
          )}
          <p className="tradovate-note">
            Leave an account unselected if the NinjaTrader sidecar already covers it — otherwise every fill arrives
            twice and counts as two trades.
          </p>
          <div className="tradovate-footer">
            <button type="button" className="integration-link" onClick={openGuide}>
              Setup guide
            </button>
            <button type="button" className="btn btn--quiet btn--small" onClick={disconnect}>
              Disconnect Tradovate
            </button>
          </div>
        </>
      ) : (
        <div className="tradovate-connect">
          <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void connect()}>
            {busy ? "Waiting for Tradovate…" : "Connect Tradovate"}
          </button>
          <p className="tradovate-line tradovate-muted">You sign in on Tradovate. Velto never sees your password.</p>
          <button type="button" className="integration-link" onClick={openGuide}>
            Setup guide
          </button>
        </div>
      )}
      {message && <p className="tradovate-message">{message}</p>}
      {status?.error && <p className="tradovate-error">{status.error}</p>}
      {status?.marketData && (
        <p className="tradovate-line tradovate-warn">
          Market data unavailable — MAE/MFE won&apos;t be recorded. Fills are unaffected. ({status.marketData})
        </p>
      )}
    </article>
  );
}
