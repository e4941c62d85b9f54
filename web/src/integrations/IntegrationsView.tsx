import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { InstallOutcome, IntegrationTestResult, SidecarStatus } from "../bridge/types";
import { useRecordingActive } from "../recording/RecordingProvider";
import { useToast } from "../shared/toast";
import { type IntegrationState, integrationState } from "./integrationText";
import { notifySidecarStatusChanged } from "./notices";
import { PlatformCard } from "./PlatformCard";
import { TradovateCard } from "./TradovateCard";
import "./integrations.css";

export const STATUS_POLL_MS = 10_000;
const FAILURE_TOAST_MS = 8000;

const without = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};

/** Where the trader confirms that Velto hears each trading platform. */
export function IntegrationsView() {
  const toast = useToast();
  const recording = useRecordingActive();
  const [statuses, setStatuses] = useState<SidecarStatus[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [testing, setTesting] = useState<ReadonlySet<string>>(new Set());
  const [testResults, setTestResults] = useState<Record<string, IntegrationTestResult>>({});
  const [installOutcomes, setInstallOutcomes] = useState<Record<string, InstallOutcome>>({});
  const lastStates = useRef(new Map<string, IntegrationState>());
  const gone = useRef(false);

  const apply = useCallback((list: SidecarStatus[]) => {
    if (gone.current) return;
    for (const s of list) {
      const to = integrationState(s);
      const from = lastStates.current.get(s.platform);
      if (from !== undefined && from !== to) {
        bridge.track("integration_state_changed", { platform: s.platform, from, to });
      }
      lastStates.current.set(s.platform, to);
    }
    setStatuses(list);
    setLoadFailed(false);
  }, []);

  /** Settles once the answer is applied; never fails. */
  const load = useCallback(
    (): Promise<void> =>
      bridge.sidecarStatus().then(apply, (e: unknown) => {
        console.error("sidecarStatus failed:", e);
        if (!gone.current) setLoadFailed(true);
      }),
    [apply],
  );

  useEffect(() => {
    gone.current = false;
    void load();
    const timer = setInterval(() => void load(), STATUS_POLL_MS);
    return () => {
      gone.current = true;
      clearInterval(timer);
    };
  }, [load]);

  const install = async (platform: string) => {
    setInstalling((s) => new Set(s).add(platform));
    try {
      const outcome = await bridge.installSidecar(platform);
      if (gone.current) return;
      setInstallOutcomes((m) => ({ ...m, [platform]: outcome }));
      bridge.track("sidecar_install", { platform, outcome: outcome.outcome });
      notifySidecarStatusChanged();
      await load();
    } catch (e) {
      if (!gone.current) toast.show(`Couldn't install the connector — ${String(e)}`, "error", FAILURE_TOAST_MS);
    }
    if (!gone.current) setInstalling((s) => without(s, platform));
  };

  const test = async (platform: string) => {
    setTesting((s) => new Set(s).add(platform));
    try {
      const result = await bridge.testIntegration(platform);
      if (gone.current) return;
      setTestResults((m) => ({ ...m, [platform]: result }));
      bridge.track("integration_test_run", {
        platform,
        result: result.result,
        latency_ms: result.result === "pass" ? result.latency_ms : null,
      });
      void load();
    } catch (e) {
      if (!gone.current) toast.show(`Couldn't run the test — ${String(e)}`, "error", FAILURE_TOAST_MS);
    }
    if (!gone.current) setTesting((s) => without(s, platform));
  };

  const reveal = (platform: string) => {
    bridge.downloadSidecar(platform).catch((e: unknown) => {
      if (!gone.current) toast.show(`Couldn't reveal the file — ${String(e)}`, "error", FAILURE_TOAST_MS);
    });
  };

  return (
    <section className="integrations-view" aria-labelledby="integrations-heading">
      <header className="integrations-head">
        <h1 id="integrations-heading">Integrations</h1>
        <p>Velto records your trades by listening to your trading platform. This is where you confirm it is listening.</p>
      </header>
      {loadFailed && statuses === null && (
        <p className="integrations-note">Couldn&apos;t check platform status — will keep retrying.</p>
      )}
      <div className="integrations-grid">
        {(statuses ?? []).map((s) => (
          <PlatformCard
            key={s.platform}
            status={s}
            recording={recording}
            installing={installing.has(s.platform)}
            testing={testing.has(s.platform)}
            outcome={installOutcomes[s.platform] ?? null}
            result={testResults[s.platform] ?? null}
            onInstall={() => void install(s.platform)}
            onTest={() => void test(s.platform)}
            onReveal={() => reveal(s.platform)}
          />
        ))}
        <TradovateCard />
      </div>
    </section>
  );
}
