import { useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { bridge } from "../bridge/commandBridge";
import type { Settings } from "../bridge/types";
import { TELEMETRY_NOTICE_ACKED } from "../shared/windowNotices";

/** The one-time notice about usage data, shown at start until "Got it" is pressed. */
export function TelemetryNotice() {
  const [doc, setDoc] = useState<Settings | null>(null);
  const titleId = useId();
  const button = useRef<HTMLButtonElement>(null);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    bridge.getSettings().then(
      (s) => {
        if (!s.telemetry_notice_shown) setDoc(s);
      },
      (e: unknown) => console.error("telemetry notice: getSettings failed", e),
    );
  }, []);

  useEffect(() => {
    if (doc) button.current?.focus();
  }, [doc]);

  if (!doc) return null;

  const gotIt = () => {
    setDoc(null);
    bridge
      .setSettings({ ...doc, telemetry_notice_shown: true })
      .catch((e: unknown) => console.error("telemetry notice: setSettings failed", e));
    // The setup offer waits for this, not for the save.
    window.dispatchEvent(new Event(TELEMETRY_NOTICE_ACKED));
  };

  return createPortal(
    // Only "Got it" closes it: no Escape, no click beside it.
    <div className="modal-backdrop">
      <div className="modal modal-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="modal-title">
          Help us build a better Velto
        </h2>
        <div className="modal-body">
          <p>
            Velto collects usage data — which features you use and how long you spend recording and reviewing. This
            directly shapes where we focus development time: what to speed up, what to polish, and what to build next,
            so the app keeps getting better for the way you actually use it.
          </p>
          <p>
            <strong>It never includes your trading data.</strong> No symbols, no prices, no P&amp;L, no account
            numbers, no journal entries — only how the app itself is used.
          </p>
          <p>You can turn this off anytime in Settings → Diagnostics.</p>
        </div>
        <div className="modal-actions">
          <button ref={button} type="button" className="btn btn--primary" onClick={gotIt}>
            Got it
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
