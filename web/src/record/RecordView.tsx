import { type MouseEvent, useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type {
  AudioInputDevice,
  DesktopCapture,
  Favorite,
  MonitorListItem,
  Settings,
  SourceAlias,
  SourceOrderEntry,
  SourceOrderItem,
  WindowListItem,
} from "../bridge/types";
import { RecordingBadge } from "../nav/RecordingBadge";
import { platformOf } from "../platform/platform";
import { useRecording } from "../recording/RecordingProvider";
import { type SelectedSource, countText } from "../recording/recordingState";
import { type FeedChip, FeedOrderChips } from "../review/feeds/FeedOrderChips";
import { mergeSavedOrder } from "../review/feeds/feedOrder";
import {
  type FavoriteProbe,
  favoriteFromMonitor,
  favoriteFromWindow,
  isFavorite,
  monitorAliasOf,
  monitorProbe,
  toggleFavorite,
  windowAliasOf,
  windowProbe,
} from "./favorites";
import { NicknameEditor } from "./NicknameEditor";
import { ScreenPermissionGate } from "./ScreenPermissionGate";
import {
  type LiveLists,
  monitorSourceId,
  orderEntryOf,
  orderSelection,
  reconcileSelection,
  toggleSource,
  windowSourceId,
} from "./selection";
import "./record.css";

export const SOURCE_REFRESH_MS = 3000;
export const IDENTIFY_PAUSE_MS = 2500;

const SUFFIX = { reconnecting: " · reconnecting…", lost: " · lost" } as const;

type AudioKey = "record_desktop_audio" | "record_microphone" | "microphone_device_id";

/** The Record tab: what Velto records, its sound, its feed order, and starting or stopping. */
export function RecordView({ userAgent = navigator.userAgent }: { userAgent?: string }) {
  const { active, selectedSources, setSelection, busy, start, stop, sourceStatus, permission } = useRecording();
  const mac = platformOf(userAgent) === "macos";
  const [settings, setSettings] = useState<Settings | null>(null);
  const [favorites, setFavorites] = useState<Favorite[]>([]);
  const [monitors, setMonitors] = useState<MonitorListItem[]>([]);
  const [windows, setWindows] = useState<WindowListItem[]>([]);
  const [desktop, setDesktop] = useState<DesktopCapture | null>(null);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [order, setOrder] = useState<SourceOrderItem[]>([]);
  const [saved, setSaved] = useState<SourceOrderEntry[]>([]);
  const [customOrder, setCustomOrder] = useState(false);
  const [identifyPaused, setIdentifyPaused] = useState(false);
  const orderWriting = useRef(false);
  const gone = useRef(false);
  // The lists as last answered; absent until their first answer, so a list not heard yet never
  // drops its sources from the selection.
  const live = useRef<LiveLists>({});
  const activeRef = useRef(active);
  useEffect(() => {
    activeRef.current = active;
  });

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const reconcile = useCallback(
    (lists: LiveLists) => {
      if (!activeRef.current) setSelection((sel) => reconcileSelection(sel, lists));
    },
    [setSelection],
  );

  const loadOrder = useCallback(() => {
    bridge.sourceOrder().then(
      (list) => {
        if (!gone.current) setOrder(list);
      },
      (e: unknown) => console.error("sourceOrder failed:", e),
    );
    bridge.savedSourceOrder().then(
      (list) => {
        if (gone.current) return;
        setSaved(list);
        setCustomOrder(list.length > 0);
      },
      (e: unknown) => console.error("savedSourceOrder failed:", e),
    );
  }, []);

  useEffect(() => {
    bridge.getSettings().then(
      (s) => {
        if (gone.current) return;
        setSettings(s);
        setFavorites(s.favorites);
        setCustomOrder(s.source_order.length > 0);
      },
      (e: unknown) => console.error("getSettings failed:", e),
    );
    loadOrder();
  }, [loadOrder]);

  const refresh = useCallback(() => {
    bridge.listMonitors().then(
      (list) => {
        // An order write renumbers nothing, but its answer must not race the order it saves.
        if (gone.current || orderWriting.current) return;
        live.current = { ...live.current, monitors: list };
        setMonitors(list);
        reconcile({ monitors: list });
      },
      (e: unknown) => console.error("listMonitors failed:", e),
    );
    bridge.listWindows().then(
      (list) => {
        if (gone.current) return;
        live.current = { ...live.current, windows: list };
        setWindows(list);
        reconcile({ windows: list });
      },
      (e: unknown) => console.error("listWindows failed:", e),
    );
    bridge.desktopCapture().then(
      (d) => {
        if (!gone.current) setDesktop(d);
      },
      (e: unknown) => console.error("desktopCapture failed:", e),
    );
  }, [reconcile]);

  const granted = permission === "granted";
  useEffect(() => {
    if (!granted) return;
    refresh();
    const timer = setInterval(refresh, SOURCE_REFRESH_MS);
    return () => clearInterval(timer);
  }, [granted, refresh]);

  // A recording that ends lets the selection catch up with what went while it ran.
  const wasActive = useRef(active);
  useEffect(() => {
    if (wasActive.current && !active) reconcile(live.current);
    wasActive.current = active;
  }, [active, reconcile]);

  const micOn = settings?.record_microphone === true;
  useEffect(() => {
    if (!micOn || mac) return;
    bridge.listAudioInputDevices().then(
      (list) => {
        if (!gone.current) setDevices(list);
      },
      (e: unknown) => console.error("listAudioInputDevices failed:", e),
    );
  }, [micOn, mac]);

  const writeSettings = (next: Settings) => {
    setSettings(next);
    bridge.setSettings(next).catch((e: unknown) => console.error("setSettings failed:", e));
  };

  const changeAudio = <K extends AudioKey>(key: K, value: Settings[K]) => {
    if (settings) writeSettings({ ...settings, [key]: value });
  };

  const star = (e: MouseEvent, probe: FavoriteProbe, make: () => Favorite) => {
    e.preventDefault();
    e.stopPropagation();
    const next = toggleFavorite(favorites, probe, make);
    setFavorites(next);
    if (settings) writeSettings({ ...settings, favorites: next });
  };

  const saveAlias = (alias: SourceAlias) => {
    bridge.setSourceAlias(alias).then(
      () => {
        if (!gone.current) refresh();
      },
      (e: unknown) => console.error("setSourceAlias failed:", e),
    );
  };

  const identify = () => {
    setIdentifyPaused(true);
    setTimeout(() => {
      if (!gone.current) setIdentifyPaused(false);
    }, IDENTIFY_PAUSE_MS);
    bridge.identifyMonitors().catch((e: unknown) => console.error("identifyMonitors failed:", e));
  };

  const writeOrder = (write: () => Promise<unknown>, failure: string) => {
    orderWriting.current = true;
    write()
      .catch((e: unknown) => console.error(failure, e))
      .finally(() => {
        orderWriting.current = false;
        if (!gone.current) loadOrder();
      });
  };

  const reorder = (next: FeedChip[]) => {
    const entries = next
      .map((chip) => orderEntryOf(chip.key, monitors, windows))
      .filter((e): e is SourceOrderEntry => e !== null);
    if (entries.length === 0) return;
    setCustomOrder(true);
    // Merged, so sources not shown here keep their saved places.
    writeOrder(() => bridge.setSourceOrder(mergeSavedOrder(saved, entries)), "setSourceOrder failed:");
  };

  const resetOrder = () =>
    writeOrder(
      () =>
        bridge.clearSourceOrder().then(() => {
          if (!gone.current) setCustomOrder(false);
        }),
      "clearSourceOrder failed:",
    );

  const tick = (source: SelectedSource) => setSelection((sel) => toggleSource(sel, source));
  const selected = new Set(selectedSources.map((s) => s.id));
  const chips: FeedChip[] = orderSelection(selectedSources, order).map((s) => {
    const status = sourceStatus[s.id];
    return status ? { key: s.id, label: s.label, status, suffix: SUFFIX[status] } : { key: s.id, label: s.label };
  });

  const head = (
    <div className="rec-head">
      <h1 className="view-title">Record</h1>
      <div className="rec-head-spacer" />
      <RecordingBadge />
      {granted && (
        <button type="button" className="btn btn--small" onClick={refresh}>
          <span aria-hidden="true">↻</span> Refresh sources
        </button>
      )}
    </div>
  );

  if (!granted)
    return (
      <section className="view record" aria-label="Record">
        {head}
        <ScreenPermissionGate permission={permission} />
      </section>
    );

  const rowClick = (e: MouseEvent, source: SelectedSource) => {
    // The checkbox answers its own clicks.
    if ((e.target as HTMLElement).closest("input")) return;
    tick(source);
  };

  return (
    <section className="view record" aria-label="Record">
      {head}
      {desktop?.notes.map((note) => (
        <p key={note} className="rec-desktop-note" role="status">
          {note}
        </p>
      ))}
      <div className="rec-panel">
        {/* Its place is kept while nothing is ticked, so ticking a source moves no row under the pointer. */}
        <div className="rec-chips-slot">
          <FeedOrderChips
            title={active ? "Recording now" : "Armed"}
            chips={chips}
            onReorder={reorder}
            onReset={customOrder ? resetOrder : undefined}
            className="rec-chips"
          />
        </div>

        <div className="rec-group">
          <div className="rec-group-head">
            <h2 className="rec-group-title">Monitors</h2>
            <button type="button" className="btn btn--small" disabled={identifyPaused} onClick={identify}>
              Identify
            </button>
          </div>
          {monitors.length === 0 ? (
            <p className="rec-empty">No monitors detected.</p>
          ) : (
            monitors.map((m) => {
              const id = monitorSourceId(m);
              const source: SelectedSource = { id, label: m.name, kind: "monitor" };
              const fav = isFavorite(favorites, monitorProbe(m));
              return (
                <div key={id} className="rec-row" data-testid="mon-row" onClick={(e) => rowClick(e, source)}>
                  <input
                    type="checkbox"
                    checked={selected.has(id)}
                    aria-label={m.name}
                    onChange={() => tick(source)}
                  />
                  <span className="rec-ordinal" title={`Monitor ${m.ordinal}`}>
                    {m.ordinal}
                  </span>
                  <span className="rec-name" title={m.name}>
                    {m.name}
                  </span>
                  <NicknameEditor
                    nickname={m.nickname}
                    placeholder={m.name}
                    kind="monitor"
                    onSave={(nickname) => saveAlias(monitorAliasOf(m, nickname))}
                  />
                  <span className="rec-size mono">{`${m.width}×${m.height}`}</span>
                  <button
                    type="button"
                    className={`rec-star${fav ? " is-on" : ""}`}
                    aria-label={`Favorite ${m.name}`}
                    aria-pressed={fav}
                    onClick={(e) => star(e, monitorProbe(m), () => favoriteFromMonitor(m))}
                  >
                    ★
                  </button>
                </div>
              );
            })
          )}
        </div>

        <div className="rec-group">
          <div className="rec-group-head">
            <h2 className="rec-group-title">Windows</h2>
          </div>
          {desktop?.windows_unavailable ? (
            <p className="rec-empty" data-testid="windows-unavailable">
              {desktop.windows_unavailable}
            </p>
          ) : windows.length === 0 ? (
            <p className="rec-empty">No capturable windows found.</p>
          ) : (
            windows.map((w) => {
              const id = windowSourceId(w);
              const source: SelectedSource = { id, label: w.title, kind: "window" };
              const fav = isFavorite(favorites, windowProbe(w));
              return (
                <div key={id} className="rec-row" onClick={(e) => rowClick(e, source)}>
                  <input
                    type="checkbox"
                    checked={selected.has(id)}
                    aria-label={w.title}
                    onChange={() => tick(source)}
                  />
                  <span className="rec-name" title={w.title}>
                    {w.title}
                  </span>
                  <NicknameEditor
                    nickname={w.nickname}
                    placeholder={w.title}
                    kind="window"
                    onSave={(nickname) => saveAlias(windowAliasOf(w, nickname))}
                  />
                  <span className="rec-size mono">{`${w.width}×${w.height}`}</span>
                  <button
                    type="button"
                    className={`rec-star${fav ? " is-on" : ""}`}
                    aria-label={`Favorite ${w.title}`}
                    aria-pressed={fav}
                    onClick={(e) => star(e, windowProbe(w), () => favoriteFromWindow(w))}
                  >
                    ★
                  </button>
                </div>
              );
            })
          )}
        </div>

        <div className="rec-group">
          <div className="rec-group-head">
            <h2 className="rec-group-title">Audio</h2>
          </div>
          {mac && (
            <p className="rec-note">
              Audio recording isn&apos;t available on macOS yet — coming in an update. Video records normally.
            </p>
          )}
          <label className="rec-audio">
            <input
              type="checkbox"
              disabled={mac || !settings}
              checked={!mac && settings?.record_desktop_audio === true}
              onChange={(e) => changeAudio("record_desktop_audio", e.target.checked)}
            />
            Record desktop audio
            <span className="rec-hint">{mac ? "not yet available on macOS" : "system sound & alerts"}</span>
          </label>
          <label className="rec-audio">
            <input
              type="checkbox"
              disabled={mac || !settings}
              checked={!mac && micOn}
              onChange={(e) => changeAudio("record_microphone", e.target.checked)}
            />
            Record microphone
            <span className="rec-hint">{mac ? "not yet available on macOS" : "narration"}</span>
          </label>
          {!mac && micOn && settings && (
            <label className="rec-audio rec-audio--device">
              Microphone device
              <select
                aria-label="Microphone device"
                value={settings.microphone_device_id}
                onChange={(e) => changeAudio("microphone_device_id", e.target.value)}
              >
                <option value="">Default microphone</option>
                {devices.map((d) => (
                  <option key={d.id} value={d.id}>
                    {d.name}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>

        <div className="rec-actions">
          {active ? (
            <button type="button" className="btn btn--danger" disabled={busy} onClick={() => stop().catch(() => {})}>
              <span aria-hidden="true">■</span> {busy ? "Stopping…" : "Stop recording"}
            </button>
          ) : (
            <button
              type="button"
              className="btn btn--primary"
              disabled={busy || selectedSources.length === 0}
              onClick={() => start().catch(() => {})}
            >
              <span aria-hidden="true">●</span> {busy ? "Starting…" : "Start recording"}
            </button>
          )}
          <span className="rec-status">
            {active
              ? "Recording in progress"
              : selectedSources.length === 0
                ? "Select at least one source"
                : `${countText(selectedSources.length, "source")} selected`}
          </span>
        </div>
      </div>
    </section>
  );
}
