// The navigation bar's controls for a trader at work: masking, recording, markers, sidecars.

import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { TabId } from "../frame/tabs";
import { useRecording } from "../recording/RecordingProvider";
import { countText } from "../recording/recordingState";
import { useAccountDisplay } from "../shared/accountDisplay";
import { EyeIcon } from "../shared/icons";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { SIDECAR_STATUS_CHANGED, requestIntegrationsTab } from "../shared/windowNotices";

export function MaskToggle() {
  const { masked, maskMode, setMask } = useAccountDisplay();
  return (
    <button
      type="button"
      className={`nav-mask${masked ? " is-on" : ""}`}
      aria-pressed={masked}
      aria-label={masked ? "Show account numbers" : "Hide account numbers"}
      title={masked ? "Account numbers hidden — click to show" : "Hide account numbers (for screenshots)"}
      onClick={() => setMask(!masked, maskMode)}
    >
      <EyeIcon crossed={masked} />
    </button>
  );
}

/** Stop only while the core records; an idle page with a warning still offers Start. */
export function RecordButton({ onChooseTab }: { onChooseTab: (tab: TabId) => void }) {
  const { active, busy, selectedSources, start, stop } = useRecording();
  if (active)
    return (
      <button
        type="button"
        className="btn btn--danger btn--small nav-rec-btn"
        disabled={busy}
        title={busy ? "Stopping recording…" : "Stop recording"}
        aria-label={busy ? "Stopping recording" : "Stop recording"}
        onClick={() => stop().catch(() => {})}
      >
        {busy ? "■ Stopping…" : "■ Stop"}
      </button>
    );
  if (selectedSources.length === 0)
    return (
      <button
        type="button"
        className="btn btn--small nav-rec-btn"
        title="Select sources to record"
        aria-label="Select sources to record"
        onClick={() => onChooseTab("record")}
      >
        ● Record
      </button>
    );
  return (
    <button
      type="button"
      className="btn btn--primary btn--small nav-rec-btn"
      disabled={busy}
      title={busy ? "Starting recording…" : "Start recording"}
      aria-label={busy ? "Starting recording" : "Start recording"}
      onClick={() => start().catch(() => {})}
    >
      {busy ? "● Starting…" : "● Start"}
    </button>
  );
}

export function SourcePill() {
  const { selectedSources, sourceStatus } = useRecording();
  if (selectedSources.length === 0) return null;
  const count = countText(selectedSources.length, "source");
  const reconnecting = selectedSources.some((s) => sourceStatus[s.id] === "reconnecting");
  return (
    <div
      className={`nav-sources${reconnecting ? " is-reconnecting" : ""}`}
      role="status"
      aria-label={`${count} selected${reconnecting ? ", reconnecting" : ""}`}
      title={selectedSources.map((s) => s.label).join("\n")}
    >
      <span aria-hidden="true">▦</span> {count}
      {reconnecting && " · reconnecting…"}
    </div>
  );
}

export function MarkerButton() {
  const { active } = useRecording();
  const toast = useToast();
  const drop = () => {
    if (!active) {
      toast.show("Not recording — nothing to mark", "warn");
      return;
    }
    bridge.dropMarker().then(
      () => toast.show("Marker dropped ✓", "success"),
      (e: unknown) => {
        console.error("dropMarker failed:", e);
        toast.show(`Couldn't drop marker — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    );
  };
  return (
    <button
      type="button"
      className="btn btn--quiet btn--small nav-marker"
      title="Drop a marker at this moment (clip it later on the Timeline)"
      onClick={drop}
    >
      <span aria-hidden="true">⚑</span> Drop Marker
    </button>
  );
}

export function SidecarUpdatePill() {
  const [outdated, setOutdated] = useState<string[]>([]);
  const loading = useRef(false);
  const gone = useRef(false);

  const load = useCallback(() => {
    if (loading.current) return;
    loading.current = true;
    bridge.sidecarStatus().then(
      (list) => {
        loading.current = false;
        if (!gone.current) setOutdated(list.filter((s) => s.needs_update).map((s) => s.label));
      },
      (e: unknown) => {
        loading.current = false;
        console.error("sidecarStatus failed:", e);
        if (!gone.current) setOutdated([]);
      },
    );
  }, []);

  useEffect(() => {
    gone.current = false;
    load();
    window.addEventListener("focus", load);
    window.addEventListener(SIDECAR_STATUS_CHANGED, load);
    return () => {
      gone.current = true;
      window.removeEventListener("focus", load);
      window.removeEventListener(SIDECAR_STATUS_CHANGED, load);
    };
  }, [load]);

  if (outdated.length === 0) return null;
  return (
    <button
      type="button"
      className="update-pill"
      title={`Outdated sidecar: ${outdated.join(", ")} — open Integrations to download the latest`}
      onClick={requestIntegrationsTab}
    >
      <span className="update-pill-dot" aria-hidden="true" />
      Update sidecar
    </button>
  );
}
