import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { bridge } from "../bridge/commandBridge";
import type { InstallOutcome, SetupCandidate } from "../bridge/types";
import { TELEMETRY_NOTICE_ACKED } from "../shared/windowNotices";
import { installOutcomeText } from "./integrationText";
import { notifySidecarStatusChanged } from "./notices";
import { platformLogos } from "./platformLogos";
import "./integrations.css";

type Phase = "offer" | "installing" | "done";

/**
 * Offers, once after sign-in, to install the sidecars of trading platforms found on this
 * computer. Whatever the answer, the platforms offered are marked so the offer does not return.
 */
export function SetupOffer() {
  const [candidates, setCandidates] = useState<SetupCandidate[] | null>(null);
  const [phase, setPhase] = useState<Phase>("offer");
  const [results, setResults] = useState<Record<string, InstallOutcome>>({});
  const started = useRef(false);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    if (started.current) return;
    started.current = true;
    let waiting: (() => void) | null = null;

    const detect = () => {
      bridge.detectSetupCandidates().then(
        (list) => {
          if (gone.current || list.length === 0) return;
          setCandidates(list);
          bridge.track("setup_offer_shown", { platforms: list.map((c) => c.platform).join(",") });
        },
        (e: unknown) => console.error("setup offer: detect failed", e),
      );
    };

    bridge.getSettings().then(
      (settings) => {
        if (gone.current) return;
        if (settings.telemetry_notice_shown) {
          detect();
          return;
        }
        // The telemetry notice comes first: the two are never on screen together.
        waiting = () => {
          window.removeEventListener(TELEMETRY_NOTICE_ACKED, waiting!);
          waiting = null;
          if (!gone.current) detect();
        };
        window.addEventListener(TELEMETRY_NOTICE_ACKED, waiting);
      },
      (e: unknown) => console.error("setup offer: getSettings failed", e),
    );

    return () => {
      gone.current = true;
      if (waiting) window.removeEventListener(TELEMETRY_NOTICE_ACKED, waiting);
    };
  }, []);

  if (!candidates) return null;
  const ids = candidates.map((c) => c.platform);

  const mark = () => {
    bridge.markSetupOffered(ids).catch((e: unknown) => console.error("setup offer: mark failed", e));
  };

  const notNow = () => {
    setCandidates(null);
    mark();
    bridge.track("setup_offer_dismissed", { platforms: ids.join(",") });
  };

  const install = async () => {
    setPhase("installing");
    for (const c of candidates) {
      let outcome: InstallOutcome;
      try {
        outcome = await bridge.installSidecar(c.platform);
        bridge.track("sidecar_install", { platform: c.platform, outcome: outcome.outcome, source: "setup_offer" });
      } catch (e) {
        outcome = { outcome: "download_failed", detail: String(e) };
      }
      if (gone.current) return;
      setResults((r) => ({ ...r, [c.platform]: outcome }));
    }
    mark();
    notifySidecarStatusChanged();
    setPhase("done");
  };

  const one = candidates.length === 1 ? candidates[0] : null;
  const installing = phase === "installing";

  return createPortal(
    <div className="modal-backdrop">
      <div className="modal setup-offer" role="dialog" aria-modal="true" aria-label="Set up your trading platform">
        <h2 className="modal-title">{one ? `Velto found ${one.label}` : "Velto found your trading platforms"}</h2>
        <p className="modal-body">
          Velto records your trades by listening to your platform through a small connector. Install {one ? "it" : "them"}{" "}
          now so your trades record automatically?
        </p>
        <ul className="setup-offer-rows">
          {candidates.map((c) => {
            const result = results[c.platform];
            const logo = platformLogos[c.platform];
            return (
              <li key={c.platform} className="setup-offer-row" data-platform={c.platform}>
                {logo && <img className="setup-offer-logo" src={logo} alt="" />}
                <strong>{c.label}</strong>
                {result && (
                  <div
                    className={`integration-outcome integration-outcome--${result.outcome === "installed" ? "pass" : "no_response"} setup-offer-result`}
                  >
                    {installOutcomeText(result, c.label)}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
        <div className="modal-actions">
          {phase === "done" ? (
            <button type="button" className="btn btn--primary" onClick={() => setCandidates(null)}>
              Done
            </button>
          ) : (
            <>
              <button type="button" className="btn btn--quiet" disabled={installing} onClick={notNow}>
                Not now
              </button>
              <button type="button" className="btn btn--primary" disabled={installing} onClick={() => void install()}>
                {installing ? "Installing…" : "Install"}
              </button>
            </>
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
