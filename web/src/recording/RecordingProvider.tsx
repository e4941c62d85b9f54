// The page's one view of recording: the core's state and events turned into what the bar, the
// banner, the Record tab and the trade list read, and the start and stop of the whole page.

import {
  type ReactNode,
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { bridge } from "../bridge/commandBridge";
import { Subscriptions } from "../bridge/subscriptions";
import { ConfirmModal } from "../shared/ConfirmModal";
import { PageMemory, usePageMemory } from "../shared/pageMemory";
import { LONG_TOAST_MS, type ToastApi, useToast } from "../shared/toast";
import { requestIntegrationsTab } from "../shared/windowNotices";
import {
  type Alert,
  INITIAL_RECORDING,
  type Permission,
  type RecordingState,
  type RecordingStatus,
  type SelectedSource,
  type Severity,
  type SourceHealth,
  alertLabel,
  alertTone,
  closeAlert,
  endRecording,
  failedStartKind,
  keepTradeCapture,
  markActive,
  mayBeConnected,
  openAlert,
  resumeText,
  severityOf,
  statusOf,
  tradovateReady,
} from "./recordingState";

export const ACTIVE_POLL_MS = 5000;
export const PERMISSION_POLL_MS = 3000;
const ELAPSED_TICK_MS = 1000;

export type SelectionChange = SelectedSource[] | ((current: SelectedSource[]) => SelectedSource[]);

export interface RecordingApi {
  active: boolean;
  status: RecordingStatus;
  severity: Severity;
  elapsedSecs: number;
  selectedSources: SelectedSource[];
  alerts: Alert[];
  sourceStatus: Record<string, SourceHealth>;
  permission: Permission;
  busy: boolean;
  setSelection: (change: SelectionChange) => void;
  /** Failures are shown here and passed on; callers may ignore them. */
  start: () => Promise<void>;
  stop: () => Promise<void>;
  dismissAlerts: () => void;
}

type RecordingActions = Pick<RecordingApi, "setSelection" | "start" | "stop" | "dismissAlerts">;

interface RecordingContextValue {
  store: PageMemory<RecordingState>;
  actions: RecordingActions;
}

const RecordingContext = createContext<RecordingContextValue | null>(null);

const now = () => performance.now();

export function RecordingProvider({ children }: { children: ReactNode }) {
  const toast = useToast();
  // A store rather than component state: the elapsed timer changes it every second, and only
  // the views that read the whole state follow it.
  const [store] = useState(() => new PageMemory<RecordingState>(INITIAL_RECORDING));
  const ended = useRef(false);
  const [askAnswer, setAskAnswer] = useState<((recordAnyway: boolean) => void) | null>(null);

  // Every change goes through here, so handlers always see the state the last one left.
  const update = useCallback((change: (s: RecordingState) => RecordingState) => {
    if (!ended.current) store.set(change(store.get()));
  }, [store]);

  const toastRef = useRef(toast);
  useEffect(() => {
    toastRef.current = toast;
  });

  useEffect(() => {
    ended.current = false;
    const show: ToastApi["show"] = (...args) => toastRef.current.show(...args);

    bridge.recordingActive().then(
      (active) => update((s) => markActive(s, active, now())),
      (e: unknown) => console.error("recordingActive failed:", e),
    );
    // Warnings raised once, before this page listened (the local API's), come as an answer.
    bridge.openWarnings().then(
      (held) =>
        update((s) => {
          const alerts = held.reduce((a, w) => openAlert(a, w.kind, w.detail), s.alerts);
          return alerts === s.alerts ? s : { ...s, alerts };
        }),
      (e: unknown) => console.error("openWarnings failed:", e),
    );
    bridge.screenPermissionStatus().then(
      (granted) => {
        if (!granted) update((s) => (s.permission === "granted" ? { ...s, permission: "denied" } : s));
      },
      (e: unknown) => console.error("screenPermissionStatus failed:", e),
    );

    const subs = new Subscriptions();
    subs.listen("permission://screen-granted", () => update((s) => ({ ...s, permission: "needs-restart" })));
    subs.listen("recording://resumed", ({ payload }) => {
      if (payload.resumed.length === 0) return;
      const sources = payload.resumed.map((r) => ({ id: r.id, label: r.label, kind: r.kind }) as SelectedSource);
      update((s) => markActive({ ...s, selectedSources: sources }, true, now()));
      bridge.track("recording_started", { source_count: sources.length, resumed: true });
      show(
        resumeText(
          sources.length,
          payload.skipped.map((k) => k.label),
        ),
        "success",
        LONG_TOAST_MS,
      );
    });
    subs.listen("recording://warning", ({ payload }) => {
      // Not among the kinds this core raises, but a core that asks for the permission says so.
      if ((payload.kind as string) === "screen-permission") {
        update((s) => (s.permission === "needs-restart" ? s : { ...s, permission: "denied" }));
        return;
      }
      update((s) => ({ ...s, alerts: openAlert(s.alerts, payload.kind, payload.detail) }));
      show(`${alertLabel(payload.kind)} — ${payload.detail}`, alertTone(payload.kind), LONG_TOAST_MS);
    });
    subs.listen("recording://warning-cleared", ({ payload }) =>
      update((s) => {
        const alerts = closeAlert(s.alerts, payload.kind);
        return alerts === s.alerts ? s : { ...s, alerts };
      }),
    );
    subs.listen("recording://stopped", () => {
      const s = store.get();
      bridge.track("recording_stopped", {
        duration_secs: s.startedAt === null ? null : Math.round((now() - s.startedAt) / 1000),
        stop_reason: s.stopReason ?? "backend",
      });
      update((current) => ({ ...endRecording(current), stopReason: null }));
    });
    const sourceEvent = (health: SourceHealth | null) => (id: string) =>
      update((s) => {
        const sourceStatus = { ...s.sourceStatus };
        if (health === null) delete sourceStatus[id];
        else sourceStatus[id] = health;
        return { ...s, sourceStatus };
      });
    subs.listen("recording://source-down", ({ payload }) => {
      sourceEvent("reconnecting")(payload.source_id);
      show(`Reconnecting to ${payload.label}…`, "warn", LONG_TOAST_MS);
    });
    subs.listen("recording://source-restored", ({ payload }) => {
      sourceEvent(null)(payload.source_id);
      show(`Reconnected to ${payload.label}`, "success", LONG_TOAST_MS);
    });
    subs.listen("recording://source-removed", ({ payload }) => {
      sourceEvent("lost")(payload.source_id);
      show(`Lost ${payload.label} — stopped trying to reconnect`, "error", LONG_TOAST_MS);
    });

    // The core's answer wins over what an event said before it.
    const poll = setInterval(() => {
      bridge.recordingActive().then(
        (active) => update((s) => markActive(s, active, now())),
        () => {},
      );
    }, ACTIVE_POLL_MS);

    return () => {
      ended.current = true;
      subs.end();
      clearInterval(poll);
    };
  }, [store, update]);

  const state = usePageMemory(store);

  // Permission watch: only while denied.
  useEffect(() => {
    if (state.permission !== "denied") return;
    const timer = setInterval(() => {
      bridge.screenPermissionStatus().then(
        (granted) => {
          if (granted) update((s) => (s.permission === "denied" ? { ...s, permission: "needs-restart" } : s));
        },
        () => {},
      );
    }, PERMISSION_POLL_MS);
    return () => clearInterval(timer);
  }, [state.permission, update]);

  // Elapsed time: at once and every second while the page knows of a running recording.
  const { active, startedAt } = state;
  useEffect(() => {
    if (!active || startedAt === null) return;
    const tick = () =>
      update((s) => {
        if (s.startedAt === null) return s;
        const elapsedSecs = Math.max(0, Math.floor((now() - s.startedAt) / 1000));
        return elapsedSecs === s.elapsedSecs ? s : { ...s, elapsedSecs };
      });
    tick();
    const timer = setInterval(tick, ELAPSED_TICK_MS);
    return () => clearInterval(timer);
  }, [active, startedAt, update]);

  const askNoPlatform = useCallback(
    () =>
      new Promise<boolean>((resolve) => {
        setAskAnswer(() => (recordAnyway: boolean) => {
          setAskAnswer(null);
          resolve(recordAnyway);
        });
      }),
    [],
  );

  const start = useCallback(async () => {
    update((s) => ({ ...s, busy: true }));
    try {
      const [sidecarFound, tradovateFound] = await Promise.all([
        bridge.sidecarLiveness().then(
          (list) => list.some((status) => mayBeConnected(status, Date.now())),
          // A sidecar status that can't be read never stands in the way.
          () => true,
        ),
        Promise.all([bridge.tradovateStatus(), bridge.tradovateGetSettings()]).then(
          ([status, settings]) => tradovateReady(status, settings),
          () => false,
        ),
      ]);
      if (!sidecarFound && !tradovateFound) {
        const recordAnyway = await askNoPlatform();
        if (!recordAnyway) {
          requestIntegrationsTab();
          return;
        }
        bridge.track("feature_used", { feature: "recorded_without_platform" });
      }
      update((s) => ({ ...s, alerts: keepTradeCapture(s.alerts), startFailed: false }));
      const ids = store.get().selectedSources.map((s) => s.id);
      try {
        await bridge.startRecording(ids);
      } catch (e) {
        const text = String(e);
        const kind = failedStartKind(text);
        update((s) => ({ ...s, alerts: openAlert(s.alerts, kind, text), startFailed: true }));
        toastRef.current.show(`Couldn't start — ${alertLabel(kind)}`, "error", LONG_TOAST_MS);
        throw e;
      }
      update((s) => ({ ...s, active: true, startedAt: now() }));
      bridge.track("recording_started", { source_count: ids.length, resumed: false });
      toastRef.current.show("Recording started", "success");
    } finally {
      update((s) => ({ ...s, busy: false }));
    }
  }, [store, update, askNoPlatform]);

  const stop = useCallback(async () => {
    update((s) => ({ ...s, busy: true, stopReason: "user" }));
    try {
      await bridge.stopRecording();
      // The stop reason stays for the core's "stopped" event, whenever it comes.
      update(endRecording);
      toastRef.current.show("Recording stopped", "info");
    } catch (e) {
      update((s) => ({ ...s, stopReason: null }));
      toastRef.current.show(`Couldn't stop — ${String(e)}`, "error", LONG_TOAST_MS);
      throw e;
    } finally {
      update((s) => ({ ...s, busy: false }));
    }
  }, [update]);

  const setSelection = useCallback(
    (change: SelectionChange) =>
      update((s) => {
        const selectedSources = typeof change === "function" ? change(s.selectedSources) : change;
        return selectedSources === s.selectedSources ? s : { ...s, selectedSources };
      }),
    [update],
  );

  const dismissAlerts = useCallback(
    () =>
      update((s) => {
        const alerts = keepTradeCapture(s.alerts);
        return alerts === s.alerts && !s.startFailed ? s : { ...s, alerts, startFailed: false };
      }),
    [update],
  );

  const value = useMemo(
    () => ({ store, actions: { setSelection, start, stop, dismissAlerts } }),
    [store, setSelection, start, stop, dismissAlerts],
  );

  return (
    <RecordingContext.Provider value={value}>
      {children}
      {askAnswer && (
        <ConfirmModal
          title="No trading platform is connected"
          body="Velto will record your screens, but no trades will be detected — so no clips will be cut. Connect your platform first, or record anyway."
          confirmLabel="Record anyway"
          cancelLabel="Open Integrations"
          onConfirm={() => askAnswer(true)}
          onCancel={() => askAnswer(false)}
        />
      )}
    </RecordingContext.Provider>
  );
}

function useRecordingContext(): RecordingContextValue {
  const ctx = useContext(RecordingContext);
  if (!ctx) throw new Error("useRecording must be used within <RecordingProvider>");
  return ctx;
}

export function useRecording(): RecordingApi {
  const { store, actions } = useRecordingContext();
  const state = usePageMemory(store);
  return useMemo(
    () => ({
      active: state.active,
      status: statusOf(state),
      severity: severityOf(state.alerts),
      elapsedSecs: state.elapsedSecs,
      selectedSources: state.selectedSources,
      alerts: state.alerts,
      sourceStatus: state.sourceStatus,
      permission: state.permission,
      busy: state.busy,
      ...actions,
    }),
    [state, actions],
  );
}

/** Only whether a recording runs: a view that reads nothing else does not follow the timer. */
export function useRecordingActive(): boolean {
  const { store } = useRecordingContext();
  const active = () => store.get().active;
  return useSyncExternalStore(store.subscribe, active, active);
}
