import { shell } from "../bridge/shell";
import type { InstallOutcome, IntegrationTestResult, SidecarStatus } from "../bridge/types";
import {
  PILL_TEXT,
  installOutcomeText,
  integrationState,
  integrationStatusText,
  isAlarm,
  isBetaPlaceholder,
  sidecarVersionText,
  testNeedsUpdateText,
  testResultText,
} from "./integrationText";
import { platformLogos } from "./platformLogos";

export interface PlatformCardProps {
  status: SidecarStatus;
  recording: boolean;
  installing: boolean;
  testing: boolean;
  outcome: InstallOutcome | null;
  result: IntegrationTestResult | null;
  onInstall: () => void;
  onTest: () => void;
  onReveal: () => void;
}

/** One sidecar platform: its state, what Velto last heard, and install, test and guide. */
export function PlatformCard({
  status: s,
  recording,
  installing,
  testing,
  outcome,
  result,
  onInstall,
  onTest,
  onReveal,
}: PlatformCardProps) {
  const state = integrationState(s);
  const alarm = isAlarm(s, recording);
  const placeholder = isBetaPlaceholder(s);
  const logo = platformLogos[s.platform];

  const showInstall = (state === "not-set-up" || state === "missing" || s.needs_update) && !placeholder;
  let installText = "Update";
  if (installing) installText = "Installing…";
  else if (state === "not-set-up") installText = "Download & Install";
  else if (state === "missing") installText = "Reinstall";
  const installDisabled = installing || s.state === "offline" || s.state === "not-published";

  const needsUpdate = !s.heartbeats ? testNeedsUpdateText(s.installed) : null;
  const testDisabled = testing || state === "not-set-up" || !s.heartbeats;

  return (
    <article
      className={`integration-card${alarm ? " integration-card--alarm" : ""}`}
      data-platform={s.platform}
      aria-label={s.label}
    >
      <div className="integration-card-head">
        {logo ? (
          <img className="integration-logo" src={logo} alt={s.label} />
        ) : (
          <strong className="integration-name">{s.label}</strong>
        )}
        {s.beta && <span className="integration-beta">Beta</span>}
        <span
          className={`integration-pill integration-pill--${state}${alarm ? " integration-pill--alarm" : ""}`}
        >
          <span className="integration-pill-dot" aria-hidden="true" />
          {PILL_TEXT[state]}
        </span>
      </div>
      <p className="integration-status">{integrationStatusText(s, recording)}</p>
      <p className="integration-version">{sidecarVersionText(s)}</p>
      {outcome && (
        <div
          className={`integration-outcome integration-outcome--${outcome.outcome === "installed" ? "pass" : "no_response"}`}
          data-testid="install-outcome"
        >
          {installOutcomeText(outcome, s.label)}
          {outcome.outcome === "not_detected" && (
            <button type="button" className="integration-link" onClick={onReveal}>
              Reveal file
            </button>
          )}
        </div>
      )}
      {result && (
        <div className={`integration-outcome integration-outcome--${result.result}`} data-testid="test-result">
          {testResultText(result, s.label)}
        </div>
      )}
      <div className="integration-actions">
        {showInstall && (
          <button type="button" className="btn btn--primary btn--small" disabled={installDisabled} onClick={onInstall}>
            {installText}
          </button>
        )}
        <button
          type="button"
          className="btn btn--small"
          disabled={testDisabled}
          title={needsUpdate ?? undefined}
          aria-label={needsUpdate ? `Test connection — ${needsUpdate}` : undefined}
          onClick={onTest}
        >
          {testing ? "Testing…" : "Test connection"}
        </button>
        <button
          type="button"
          className="integration-link"
          onClick={() => shell.openUrl(s.docs_url).catch((e: unknown) => console.error("openUrl failed:", e))}
        >
          Setup guide
        </button>
      </div>
    </article>
  );
}
