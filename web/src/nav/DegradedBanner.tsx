import { bridge } from "../bridge/commandBridge";
import { useRecording } from "../recording/RecordingProvider";
import { alertLabel, bannerAlert } from "../recording/recordingState";

/** Why recording is degraded, under the navigation bar, with the way to act on it. */
export function DegradedBanner({ onOpenRecord }: { onOpenRecord: () => void }) {
  const { status, severity, alerts, dismissAlerts } = useRecording();
  const main = bannerAlert(alerts);
  if (status !== "degraded" || !main) return null;

  const more = alerts.length - 1;
  const title = `${severity === "crit" ? "Critical: " : "Warning: "}${alertLabel(main.kind)}${more > 0 ? ` +${more} more` : ""}`;
  return (
    <div className={`degraded-banner${severity === "crit" ? " is-crit" : ""}`} role="alert">
      <span className="degraded-banner-icon" aria-hidden="true">
        ⚠
      </span>
      <div className="degraded-banner-text">
        <div className="degraded-banner-title">{title}</div>
        <div className="degraded-banner-detail" title={main.detail}>
          {main.detail}
        </div>
      </div>
      <div className="degraded-banner-actions">
        {main.kind === "screen-permission-lost" && (
          <button
            type="button"
            className="btn btn--small"
            onClick={() =>
              bridge
                .openScreenRecordingSettings()
                .catch((e: unknown) => console.error("openScreenRecordingSettings failed:", e))
            }
          >
            Open System Settings
          </button>
        )}
        <button type="button" className="btn btn--small" onClick={onOpenRecord}>
          Open Record
        </button>
        <button type="button" className="btn btn--quiet btn--small" aria-label="Dismiss" onClick={dismissAlerts}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
