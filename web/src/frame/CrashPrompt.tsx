import { useEffect, useRef, useState } from "react";
import { useSignedInEmail } from "../auth/AuthProvider";
import { bridge } from "../bridge/commandBridge";
import type { PendingCrash } from "../bridge/types";
import { platformWords } from "../platform/platform";
import { ConfirmModal } from "../shared/ConfirmModal";
import { LONG_TOAST_MS, useToast } from "../shared/toast";

export function crashPromptBody(crash: PendingCrash, systemName: string): string {
  return (
    "Send a report to help fix it? It includes recent logs" +
    (crash.has_minidump ? " and a crash dump" : "") +
    " and system info." +
    " " +
    `Your ${systemName} username is removed.`
  );
}

/** After an unclean exit, offers to send the previous run's crash report; once per page load. */
export function CrashPrompt() {
  const toast = useToast();
  const email = useSignedInEmail();
  const emailRef = useRef(email);
  const [crash, setCrash] = useState<PendingCrash | null>(null);
  const [remember, setRemember] = useState(false);
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);
  const checked = useRef(false);

  useEffect(() => {
    emailRef.current = email;
  }, [email]);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void (async () => {
      let pending: PendingCrash | null;
      try {
        pending = await bridge.pendingCrashReport();
      } catch (e) {
        console.error("pendingCrashReport failed:", e);
        return;
      }
      if (pending === null || pending === undefined) return;
      let autoSend = false;
      try {
        autoSend = (await bridge.getSettings()).auto_send_crash_reports === true;
      } catch {
        // No settings: ask.
      }
      if (autoSend) {
        bridge.sendCrashReport(null, false, emailRef.current).catch((e: unknown) => {
          console.error("auto crash send failed:", e);
        });
        return;
      }
      setCrash(pending);
    })();
  }, []);

  if (!crash) return null;

  const send = () => {
    if (sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    bridge
      .sendCrashReport(null, remember, emailRef.current)
      .then(
        (result) => {
          if (result.uploaded) {
            toast.show(`Crash report sent ✓ — your ID: ${result.install_id}. Thank you!`, "success");
          } else {
            toast.show(
              `Crash report saved — it'll send automatically once Velto can reach the server. Your ID: ${result.install_id}`,
              "info",
              LONG_TOAST_MS,
            );
          }
        },
        (e: unknown) => {
          console.error("sendCrashReport failed:", e);
          toast.show(`Couldn't send the report — ${String(e)}`, "error", LONG_TOAST_MS);
        },
      )
      .finally(() => {
        sendingRef.current = false;
        setSending(false);
        setCrash(null);
      });
  };

  const notNow = () => {
    // The report is on its way: dismissing now would delete the files it is built from.
    if (sendingRef.current) return;
    bridge.dismissCrashReport().catch((e: unknown) => console.error("dismissCrashReport failed:", e));
    setCrash(null);
  };

  return (
    <ConfirmModal
      title="Velto didn't close cleanly last time"
      body={
        <>
          <p>{crashPromptBody(crash, platformWords().systemName)}</p>
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            Always send crash reports automatically
          </label>
        </>
      }
      confirmLabel={sending ? "Sending…" : "Send"}
      cancelLabel="Not now"
      onConfirm={send}
      onCancel={notNow}
    />
  );
}
