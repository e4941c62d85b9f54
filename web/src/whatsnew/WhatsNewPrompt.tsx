import { useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { WhatsNewDialog } from "./WhatsNewDialog";
import { RELEASE_NOTES, type ReleaseEntry } from "./releaseNotes";
import { planWhatsNew } from "./whatsNew";

const ack = (version: string) =>
  bridge.ackWhatsNew(version).catch((e: unknown) => console.error("whats-new: ack failed", e));

/** At each build of the signed-in frame, shows the notes released since the last acknowledged version. */
export function WhatsNewPrompt() {
  const [shown, setShown] = useState<{ version: string; entries: ReleaseEntry[] } | null>(null);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void (async () => {
      let settings;
      try {
        settings = await bridge.getSettings();
      } catch (e) {
        console.error("whats-new: getSettings failed", e);
        return;
      }
      // The telemetry notice and a pending crash prompt go first; the notes wait for a later start.
      if (!settings.telemetry_notice_shown) return;
      const crash = await bridge.pendingCrashReport().catch(() => null);
      if (crash && !settings.auto_send_crash_reports) return;
      let version: string;
      try {
        version = (await bridge.getBuildInfo()).version;
      } catch (e) {
        console.error("whats-new: getBuildInfo failed", e);
        return;
      }
      const plan = planWhatsNew(settings.last_whats_new_version, version, RELEASE_NOTES);
      if (plan.kind === "ack-silent") void ack(version);
      else if (plan.kind === "show") {
        setShown({ version, entries: plan.entries });
        bridge.track("feature_used", { feature: "whats_new_shown", to_version: version });
      }
    })();
  }, []);

  if (!shown) return null;
  return (
    <WhatsNewDialog
      title={`What's New in ${shown.version}`}
      entries={shown.entries}
      onClose={() => {
        setShown(null);
        void ack(shown.version);
      }}
    />
  );
}
