import { useEffect, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { useRecording } from "../recording/RecordingProvider";
import { alertLabel, badgeAlert } from "../recording/recordingState";
import { formatElapsed } from "../shared/formats";
import { MicrophoneIcon } from "../shared/icons";

const MIC_LABEL = "Microphone is recording";

/** Recording's state in one pill: idle, armed, the running timer, or the warning that degrades it. */
export function RecordingBadge() {
  const { status, severity, elapsedSecs, alerts } = useRecording();
  const live = status === "recording" || status === "degraded";
  const [mic, setMic] = useState(false);

  // The microphone setting is read each time the badge goes live and forgotten when it stops.
  useEffect(() => {
    if (!live) return;
    let gone = false;
    bridge.getSettings().then(
      (s) => {
        if (!gone) setMic(s.record_microphone);
      },
      () => {},
    );
    return () => {
      gone = true;
      setMic(false);
    };
  }, [live]);

  const main = badgeAlert(alerts);
  const timer = formatElapsed(elapsedSecs);
  let label: string;
  let accessible: string;
  if (status === "degraded") {
    label = main ? alertLabel(main.kind) : "REC";
    accessible = `Recording degraded: ${main?.detail ?? ""}`;
  } else if (status === "recording") {
    label = "REC";
    accessible = `Recording, ${timer} elapsed`;
  } else if (status === "armed") {
    label = "Armed";
    accessible = "Armed, ready to record";
  } else {
    label = "Idle";
    accessible = "Idle, not recording";
  }
  const showTimer = status === "recording" || (status === "degraded" && elapsedSecs > 0);
  const crit = status === "degraded" && severity === "crit";

  return (
    <div
      className={`rec rec--${status}${crit ? " rec--crit" : ""}`}
      role="status"
      aria-label={accessible}
      title={main ? main.detail : accessible}
    >
      <span className="rec-dot" aria-hidden="true" />
      <span className="rec-label">{label}</span>
      {showTimer && <span className="rec-timer mono">{timer}</span>}
      {live && mic && <MicrophoneIcon label={MIC_LABEL} />}
    </div>
  );
}
