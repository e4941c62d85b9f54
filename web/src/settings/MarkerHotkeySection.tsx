import { useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { useCoreEvent } from "../bridge/subscriptions";
import type { HotkeyRejected, Settings } from "../bridge/types";
import { platformWords } from "../platform/platform";
import { Section } from "./Section";
import { acceleratorFromKey, formatAccelerator, isUsableAccelerator } from "./accelerator";

export interface MarkerHotkeySectionProps {
  doc: Settings;
  commitSettings: (doc: Settings) => Promise<void>;
  userAgent?: string;
}

const resume = () => bridge.resumeMarkerHotkey().catch((e: unknown) => console.error("resumeMarkerHotkey failed", e));

/** "Markers": shows the marker hotkey, captures a new combination and clears it. */
export function MarkerHotkeySection({ doc, commitSettings, userAgent }: MarkerHotkeySectionProps) {
  const words = platformWords(userAgent);
  const [arming, setArming] = useState(false);
  const [hint, setHint] = useState(false);
  const [rejected, setRejected] = useState<HotkeyRejected | null>(null);
  const [scopeNote, setScopeNote] = useState<string | null>(null);
  const suspended = useRef(false);
  const pendingSuspend = useRef<Promise<unknown> | null>(null);
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  const button = useRef<HTMLButtonElement>(null);
  const gone = useRef(false);
  const docRef = useRef(doc);
  useEffect(() => {
    docRef.current = doc;
  });

  useCoreEvent("settings://hotkey-rejected", (e) => setRejected(e.payload));

  // On a desktop whose hotkey reaches only X11 windows, say so beside it.
  useEffect(() => {
    let live = true;
    bridge.desktopCapture().then(
      (d) => {
        if (live) setScopeNote(d.hotkey_note);
      },
      (e: unknown) => console.error("desktopCapture failed", e),
    );
    return () => {
      live = false;
    };
  }, []);

  // Leaving the tab during a capture gives the core its shortcuts back.
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      if (!suspended.current) return;
      suspended.current = false;
      const pending = pendingSuspend.current ?? Promise.resolve();
      void pending.then(resume, resume);
    };
  }, []);

  const start = () => {
    if (arming) {
      button.current?.focus();
      return;
    }
    if (suspended.current) return;
    setHint(false);
    setRejected(null);
    suspended.current = true;
    const request = chain.current
      .catch(() => {})
      .then(() => bridge.suspendMarkerHotkey());
    pendingSuspend.current = request;
    request.then(
      () => {
        if (gone.current) return;
        setArming(true);
        button.current?.focus();
      },
      (e: unknown) => {
        console.error("suspendMarkerHotkey failed", e);
        suspended.current = false;
        pendingSuspend.current = null;
      },
    );
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLButtonElement>) => {
    if (!arming) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.code === "Escape") {
      suspended.current = false;
      setArming(false);
      setHint(false);
      void resume();
      return;
    }
    const accel = acceleratorFromKey(e);
    if (accel === null) return;
    if (!isUsableAccelerator(accel)) {
      setHint(true);
      return;
    }
    suspended.current = false;
    setArming(false);
    setHint(false);
    chain.current = commitSettings({ ...docRef.current, tag_hotkey: accel })
      .catch((err: unknown) => console.error("onChange (save) failed", err))
      .then(resume);
  };

  const clear = () => {
    setRejected(null);
    void commitSettings({ ...docRef.current, tag_hotkey: "" });
  };

  const shown = arming ? "Press a combo… Esc to cancel" : formatAccelerator(doc.tag_hotkey, words);

  return (
    <Section
      title="Markers"
      note="The global shortcut that drops a marker while recording. It works even when Velto is in the background, so pick something your platform doesn't already use."
    >
      <div className="set-field">
        <span className="set-field-label" id="marker-hotkey-label">
          Marker hotkey
        </span>
        <div className="set-hotkey">
          <button
            ref={button}
            type="button"
            id="marker-hotkey-btn"
            className={`set-hotkey-btn mono${arming ? " is-arming" : ""}`}
            aria-labelledby="marker-hotkey-label marker-hotkey-btn"
            onClick={start}
            onKeyDown={onKeyDown}
          >
            {shown}
          </button>
          <button
            type="button"
            className="btn btn--small btn--quiet set-hotkey-clear"
            disabled={arming || doc.tag_hotkey === ""}
            onClick={clear}
          >
            Clear
          </button>
        </div>
      </div>
      {hint && (
        <p className="set-hotkey-hint" role="status">
          Needs {words.modifier}, Alt or Shift
        </p>
      )}
      {scopeNote && (
        <p className="set-hotkey-hint" data-testid="hotkey-scope-note">
          {scopeNote}
        </p>
      )}
      {rejected && (
        <p className="set-hotkey-rejected" role="alert">
          {formatAccelerator(rejected.attempted, words)} is in use by another app — kept{" "}
          {formatAccelerator(rejected.kept, words)}.
        </p>
      )}
    </Section>
  );
}
