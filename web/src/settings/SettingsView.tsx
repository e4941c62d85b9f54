import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { useSignedInEmail } from "../auth/AuthProvider";
import { bridge } from "../bridge/commandBridge";
import { shell } from "../bridge/shell";
import type { BuildInfo, Favorite, Settings, StoragePaths, StorageUsage } from "../bridge/types";
import { formatSize } from "../shared/formats";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { Appearance } from "../themes/Appearance";
import { RELEASE_NOTES } from "../whatsnew/releaseNotes";
import { WhatsNewDialog } from "../whatsnew/WhatsNewDialog";
import { AccountSection } from "./AccountSection";
import { DiagnosticsSection } from "./DiagnosticsSection";
import { MarkerHotkeySection } from "./MarkerHotkeySection";
import { SuggestFeatureSection } from "./SuggestFeatureSection";
import { TagManager } from "./TagManager";
import { TradingAccountsSection } from "./TradingAccountsSection";
import {
  type FolderKey,
  INVALID_TEXT,
  type SaveStatus,
  SettingsSaver,
  isWholeInput,
  notWholeText,
  numberFromInput,
  shownRoot,
} from "./settingsForm";
import { Section } from "./Section";
import "./settings.css";

export type CommitSettings = (doc: Settings) => Promise<void>;

type NumberKey = "lead_in_secs" | "lead_out_secs" | "max_clip_secs" | "retention_days" | "retention_size_gb";

function NumberField({
  id,
  label,
  min,
  value,
  onEdit,
  onDone,
}: {
  id: string;
  label: string;
  min: number;
  value: number;
  onEdit: (n: number) => void;
  /** `refused` when the text left was not a whole number; the form then holds the value from before. */
  onDone: (refused: boolean) => void;
}) {
  // While the field has focus it shows what was typed (an emptied field stays empty).
  const [draft, setDraft] = useState<string | null>(null);
  // The value when the edit began: what a fraction leaves in the form.
  const before = useRef<number | null>(null);
  return (
    <div className="set-field">
      <label className="set-field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        type="number"
        min={min}
        value={draft ?? (Number.isFinite(value) ? String(value) : "")}
        onChange={(e) => {
          before.current ??= value;
          setDraft(e.target.value);
          onEdit(isWholeInput(e.target.value) ? numberFromInput(e.target.value) : before.current);
        }}
        onBlur={() => {
          const refused = draft !== null && !isWholeInput(draft);
          before.current = null;
          setDraft(null);
          onDone(refused);
        }}
      />
    </div>
  );
}

function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="check set-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

const FOLDER_LABEL: Record<FolderKey, string> = { raw_footage_root: "Raw footage", final_clips_root: "Final clips" };

/** The Settings tab: a form that saves itself, hosting the other settings sections. */
export function SettingsView() {
  const toast = useToast();
  const email = useSignedInEmail();
  const [doc, setDocState] = useState<Settings | null>(null);
  const docRef = useRef<Settings | null>(null);
  const [status, setStatus] = useState<SaveStatus>("idle");
  const [invalid, setInvalid] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [paths, setPaths] = useState<StoragePaths | null>(null);
  const [usage, setUsage] = useState<StorageUsage | null>(null);
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);
  const [loadCount, setLoadCount] = useState(0);

  const setDoc = useCallback((next: Settings) => {
    docRef.current = next;
    setDocState(next);
  }, []);

  const saverRef = useRef(new SettingsSaver());
  useEffect(() => {
    saverRef.current.host = {
      setDoc,
      setInvalid,
      setStatus,
      save: (d) => bridge.setSettings(d),
      onSaveFailed: (e) => {
        console.error("setSettings failed:", e);
        toast.show(`Couldn't save — ${String(e)}`, "error", LONG_TOAST_MS);
      },
    };
  }, [setDoc, toast]);

  const commitSettings = useCallback<CommitSettings>((d) => {
    setRefused(null);
    return saverRef.current.commit(d);
  }, []);

  useEffect(() => {
    bridge.getSettings().then(
      (s) => {
        saverRef.current.loaded(s);
        setDoc(s);
      },
      (e: unknown) => {
        console.error("getSettings failed:", e);
        setLoadFailed(true);
      },
    );
    bridge.getStoragePaths().then(setPaths, (e: unknown) => console.error("getStoragePaths failed:", e));
    bridge.getStorageUsage().then(setUsage, (e: unknown) => console.error("getStorageUsage failed:", e));
    bridge.getBuildInfo().then(setBuild, (e: unknown) => console.error("getBuildInfo failed:", e));
  }, [setDoc, loadCount]);

  if (loadFailed) {
    return (
      <div className="set">
        <section className="set-section set-error" role="alert">
          <h2 className="set-section-title">Couldn't load settings</h2>
          <p className="set-error-hint">Settings didn't answer. Your preferences are safe — try again.</p>
          <button type="button" className="btn" onClick={() => {
              setLoadFailed(false);
              setLoadCount((n) => n + 1);
            }}>
            Retry
          </button>
        </section>
      </div>
    );
  }
  if (!doc) {
    return (
      <div className="set">
        <section className="set-section">Loading…</section>
      </div>
    );
  }

  const edit = (key: NumberKey, n: number) => setDoc({ ...(docRef.current ?? doc), [key]: n });
  // A refused fraction leaves the rest of the form to be saved as it stands.
  const commitForm = (refusedLabel: string | null = null) => {
    if (docRef.current) void commitSettings(docRef.current);
    if (refusedLabel !== null) setRefused(notWholeText(refusedLabel));
  };
  const flip = (key: keyof Settings, on: boolean) => void commitSettings({ ...(docRef.current ?? doc), [key]: on });

  const number = (id: string, label: string, key: NumberKey, min: number) => (
    <NumberField
      id={id}
      label={label}
      min={min}
      value={doc[key]}
      onEdit={(n) => edit(key, n)}
      onDone={(wasRefused) => commitForm(wasRefused ? label : null)}
    />
  );

  const editFavorite = (id: string, change: Partial<Favorite>) => {
    const cur = docRef.current ?? doc;
    setDoc({ ...cur, favorites: cur.favorites.map((f) => (f.id === id ? { ...f, ...change } : f)) });
  };
  const deleteFavorite = (id: string) => {
    const cur = docRef.current ?? doc;
    void commitSettings({ ...cur, favorites: cur.favorites.filter((f) => f.id !== id) });
  };

  const changeFolder = async (key: FolderKey) => {
    const label = FOLDER_LABEL[key];
    try {
      const picked = await shell.openDialog({ directory: true, multiple: false });
      if (typeof picked !== "string") return;
      const cur = docRef.current ?? doc;
      const sent = saverRef.current.folderDocument(cur, key, picked);
      await bridge.setSettings(sent);
      saverRef.current.folderSaved(sent);
      setDoc({ ...(docRef.current ?? cur), [key]: picked });
      toast.show(`${label} location saved. Restart Velto to apply.`, "success", LONG_TOAST_MS);
    } catch (e) {
      console.error("changeBucket failed:", e);
      toast.show(`Couldn't change ${label.toLowerCase()} location — ${String(e)}`, "error", LONG_TOAST_MS);
    }
  };

  const usedText = (bytes: number | undefined) => (bytes === undefined ? "" : ` · ${formatSize(bytes)} used`);

  let statusSlot: ReactNode;
  if (invalid) statusSlot = <span className="set-invalid">{INVALID_TEXT}</span>;
  else if (refused) statusSlot = <span className="set-invalid">{refused}</span>;
  else if (status === "saving") statusSlot = <span className="card-saved is-saving">Saving…</span>;
  else if (status === "saved")
    statusSlot = (
      <span className="card-saved">
        <span className="card-saved-dot" aria-hidden="true" />
        Saved
      </span>
    );
  else statusSlot = <span className="set-autosave-hint">Changes save automatically</span>;

  const storageRow = (label: string, sub: string, path: string, key: FolderKey | null) => (
    <div className="set-storage-row" key={label}>
      <div className="set-storage-meta">
        <div className="set-storage-label">{label}</div>
        <div className="set-storage-sub">{sub}</div>
        <div className="set-storage-path mono" title={path}>
          {path}
        </div>
      </div>
      {key && (
        <button type="button" className="btn btn--small" onClick={() => void changeFolder(key)}>
          Change…
        </button>
      )}
    </div>
  );

  return (
    <div className="set">
      <div className="set-head">
        <h1 className="view-title">Settings</h1>
        <div className="set-autosave" role="status">
          {statusSlot}
        </div>
      </div>

      <Section title="Clip bounds" note="How much footage to keep around each trade.">
        {number("lead-in", "Lead-in (seconds)", "lead_in_secs", 0)}
        {number("lead-out", "Lead-out (seconds)", "lead_out_secs", 0)}
        {number("max-clip", "Max clip length (seconds)", "max_clip_secs", 1)}
      </Section>

      <Section
        title="Retention"
        note="Old footage is pruned past whichever limit is hit first. Applies to raw session footage only — rendered trade clips are kept until you delete them."
      >
        {number("keep-days", "Keep raw footage (days)", "retention_days", 1)}
        {number("size-cap", "Size cap (GB)", "retention_size_gb", 1)}
      </Section>

      <Section
        title="Startup"
        note="When Velto opens, auto-start recording your favorites (and last session's sources) as soon as they appear — even if you open them minutes later. If a recorded window closes or crashes mid-session, reconnect to it automatically."
      >
        <Check
          label="Auto-resume last recording on startup"
          checked={doc.auto_resume_enabled}
          onChange={(on) => flip("auto_resume_enabled", on)}
        />
        <Check
          label="Auto-reconnect dropped windows"
          checked={doc.auto_rehook_enabled}
          onChange={(on) => flip("auto_rehook_enabled", on)}
        />
      </Section>

      <MarkerHotkeySection doc={doc} commitSettings={commitSettings} />

      <Section
        title="Library"
        note={
          'Trades you haven\'t watched yet are badged "New" in the library — the badge clears the moment you play the clip. Turning this off hides the badge and the "Unwatched only" filter; Velto keeps track either way, so turning it back on shows an accurate library.'
        }
      >
        <Check
          label={'Show a "New" badge on unwatched trades'}
          checked={doc.show_new_trade_badge}
          onChange={(on) => flip("show_new_trade_badge", on)}
        />
      </Section>

      <Section
        title="Manage favorites"
        note={
          <>
            {"Bookmarked windows/monitors that Velto watches for while idle and auto-starts when they appear. Trim a window's "}
            <strong>keyword</strong>
            {' to a stable substring (e.g. "Execution") so it still matches after a contract rollover.'}
          </>
        }
      >
        {doc.favorites.length === 0 ? (
          <p className="src-empty">No favorites yet. Add them with ★ on the Record tab.</p>
        ) : (
          doc.favorites.map((f) => (
            <div className="set-fav-row" key={f.id}>
              <span className="set-fav-kind">{f.kind === "monitor" ? "Monitor" : "Window"}</span>
              <input
                className="set-input set-fav-label"
                aria-label={`Label for ${f.label}`}
                value={f.label}
                onChange={(e) => editFavorite(f.id, { label: e.target.value })}
                onBlur={() => commitForm()}
              />
              {f.kind !== "monitor" && (
                <input
                  className="set-input set-fav-keyword mono"
                  placeholder="title keyword"
                  aria-label={`Keyword for ${f.label}`}
                  value={f.keyword ?? ""}
                  onChange={(e) => editFavorite(f.id, { keyword: e.target.value })}
                  onBlur={() => commitForm()}
                />
              )}
              <button
                type="button"
                className="btn btn--small btn--quiet"
                aria-label={`Delete favorite ${f.label}`}
                onClick={() => deleteFavorite(f.id)}
              >
                Delete
              </button>
            </div>
          ))
        )}
      </Section>

      <Section
        title="Storage locations"
        note="Where each kind of data is kept. Changes apply after you restart Velto; existing files stay where they are."
      >
        {storageRow("App data", "Database & settings · fixed location", paths?.app_data ?? "…", null)}
        {storageRow(
          "Raw footage",
          `Recorded session segments${usedText(usage?.raw_footage_bytes)}`,
          shownRoot(doc.raw_footage_root, paths, "raw_footage"),
          "raw_footage_root",
        )}
        {storageRow(
          "Final clips",
          `Rendered trade clips${usedText(usage?.final_clips_bytes)}`,
          shownRoot(doc.final_clips_root, paths, "final_clips"),
          "final_clips_root",
        )}
      </Section>

      <TagManager />
      <TradingAccountsSection />
      <Appearance />
      <SuggestFeatureSection email={email} version={build?.version ?? null} />

      <Section title="What's New" note="Release notes for every Velto update.">
        <button type="button" className="btn" onClick={() => setNotesOpen(true)}>
          View release notes
        </button>
      </Section>

      <DiagnosticsSection doc={doc} commitSettings={commitSettings} email={email} />
      <AccountSection />

      <p className="set-about">Velto v{build?.version ?? "—"}</p>

      {notesOpen && <WhatsNewDialog title="What's New" entries={RELEASE_NOTES} onClose={() => setNotesOpen(false)} />}
    </div>
  );
}
