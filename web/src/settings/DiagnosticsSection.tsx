import { useEffect, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { Settings } from "../bridge/types";
import { ConfirmModal } from "../shared/ConfirmModal";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { Section } from "./Section";

export interface DiagnosticsSectionProps {
  doc: Settings;
  commitSettings: (doc: Settings) => Promise<void>;
  email: string | null;
}

/** "Diagnostics & Usage Data": the install id, sending logs, and the two consent switches. */
export function DiagnosticsSection({ doc, commitSettings, email }: DiagnosticsSectionProps) {
  const toast = useToast();
  const [installId, setInstallId] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [confirming, setConfirming] = useState(false);
  const [sending, setSending] = useState(false);

  useEffect(() => {
    let gone = false;
    bridge.installId().then(
      (id) => {
        if (!gone) setInstallId(id);
      },
      (e: unknown) => console.error("installId failed:", e),
    );
    return () => {
      gone = true;
    };
  }, []);

  const copy = async () => {
    if (installId === null) return;
    try {
      await navigator.clipboard.writeText(installId);
      toast.show("Install ID copied", "success");
    } catch (e) {
      console.error("clipboard write failed:", e);
      toast.show("Couldn't copy — select and copy the ID manually.", "error", LONG_TOAST_MS);
    }
  };

  const send = async () => {
    setConfirming(false);
    setSending(true);
    const trimmed = note.trim();
    try {
      const result = await bridge.sendLogs(trimmed === "" ? null : trimmed, email);
      if (result.uploaded) {
        toast.show(`Logs sent ✓ — your ID: ${result.install_id}`, "success");
      } else {
        toast.show(
          `Logs saved — they'll send automatically once Velto can reach the server. Your ID: ${result.install_id}`,
          "info",
          LONG_TOAST_MS,
        );
      }
      setNote("");
    } catch (e) {
      console.error("sendLogs failed:", e);
      toast.show(`Couldn't send logs — ${String(e)}. You can reveal the folder instead.`, "error", LONG_TOAST_MS);
      bridge.revealLogsFolder().catch(() => {});
    } finally {
      setSending(false);
    }
  };

  return (
    <Section
      title="Diagnostics & Usage Data"
      note="Send Velto your logs when something goes wrong. Nothing leaves your machine until you review what's included and confirm."
    >
      <div className="set-diag-id">
        <span className="set-field-label">Install ID</span>
        <span className="set-diag-id-val mono">{installId ?? "…"}</span>
        <button type="button" className="btn btn--small" disabled={installId === null} onClick={() => void copy()}>
          Copy
        </button>
      </div>
      <label className="field diag-note-field">
        <span className="field-k">What happened? (optional)</span>
        <textarea
          className="note"
          aria-label="What happened? (optional)"
          placeholder="Anything you noticed before or during the issue…"
          rows={3}
          value={note}
          onChange={(e) => setNote(e.target.value)}
        />
      </label>
      <label className="check set-check">
        <input
          type="checkbox"
          checked={doc.auto_send_crash_reports}
          onChange={(e) => void commitSettings({ ...doc, auto_send_crash_reports: e.target.checked })}
        />
        Always send crash reports automatically
      </label>
      <label className="check set-check">
        <input
          type="checkbox"
          checked={doc.telemetry_enabled}
          onChange={(e) => void commitSettings({ ...doc, telemetry_enabled: e.target.checked })}
        />
        Share usage data to help improve Velto
      </label>
      <p className="set-section-note">
        Usage data means which features you use and for how long — it shapes what we improve next. It never includes
        your trading data: no symbols, prices, P&amp;L, account numbers, or journal entries.
      </p>
      <button type="button" className="btn" disabled={sending} onClick={() => setConfirming(true)}>
        {sending ? "Sending…" : "Send logs"}
      </button>
      {confirming && (
        <ConfirmModal
          title="Send logs to Velto?"
          body="This sends ~14 days of logs, a crash dump if one is present, and system info (including window titles and file paths), plus your note."
          confirmLabel="Send"
          cancelLabel="Cancel"
          onConfirm={() => void send()}
          onCancel={() => setConfirming(false)}
        />
      )}
    </Section>
  );
}
