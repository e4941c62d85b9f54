import { useEffect } from "react";
import { type RecordingApi, useRecording } from "../recording/RecordingProvider";

/** The recording state a test reads and acts on, as the last render under the probe left it. */
export const recording = { current: null as unknown as RecordingApi };

export function RecordingProbe() {
  const api = useRecording();
  useEffect(() => {
    recording.current = api;
  });
  return null;
}
