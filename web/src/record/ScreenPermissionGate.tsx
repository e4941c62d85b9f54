import { useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { Permission } from "../recording/recordingState";

/** What the Record tab shows while screen capture is not allowed yet (a Mac asks once). */
export function ScreenPermissionGate({ permission }: { permission: Exclude<Permission, "granted"> }) {
  const [asked, setAsked] = useState(false);
  const [pressing, setPressing] = useState(false);

  if (permission === "needs-restart")
    return (
      <div className="rec-gate" role="status">
        <h2 className="rec-gate-title">Screen Recording enabled</h2>
        <p>One last step: macOS applies the permission when Velto starts fresh.</p>
        <button
          type="button"
          className="btn btn--primary"
          onClick={() => bridge.restartApp().catch((e: unknown) => console.error("restartApp failed:", e))}
        >
          Restart Velto to finish setup
        </button>
      </div>
    );

  const press = async () => {
    setPressing(true);
    try {
      if (asked) {
        await bridge.openScreenRecordingSettings();
      } else {
        setAsked(true);
        const granted = await bridge.requestScreenPermission();
        if (!granted) await bridge.openScreenRecordingSettings();
      }
    } catch (e) {
      console.error("screen permission request failed:", e);
    } finally {
      setPressing(false);
    }
  };

  return (
    <div className="rec-gate" role="status">
      <h2 className="rec-gate-title">Allow Velto to record your screen</h2>
      <p>
        Velto builds your trading film by recording the screens you choose. macOS asks you to allow this once: enable{" "}
        <strong>Velto</strong> under <strong>System Settings ▸ Privacy &amp; Security ▸ Screen &amp; System Audio Recording</strong>
        . Velto detects the change automatically — leave this tab open.
      </p>
      <button type="button" className="btn btn--primary" disabled={pressing} onClick={() => void press()}>
        {asked ? "Open System Settings" : "Enable Screen Recording"}
      </button>
      {asked && (
        <p className="rec-gate-hint">
          Waiting for the permission — after you switch Velto on in System Settings, a restart button appears here.
        </p>
      )}
    </div>
  );
}
