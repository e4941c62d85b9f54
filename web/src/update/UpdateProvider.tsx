// Whether a newer Velto is offered, and installing it. Wraps the whole page, so the sign-in
// screen offers updates too.

import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { shell } from "../bridge/shell";
import { Subscriptions } from "../bridge/subscriptions";
import type { UpdateOffer } from "../bridge/types";

export const UPDATE_CHECK_MS = 21_600_000;

export type UpdatePhase = "idle" | "available" | "installing" | "error";

interface UpdateState {
  pending: UpdateOffer | null;
  phase: UpdatePhase;
  progress: number;
  checking: boolean;
}

export interface UpdateApi {
  phase: UpdatePhase;
  pending: UpdateOffer | null;
  progress: number;
  /** The pending version, or "". */
  version: string;
  install: () => Promise<void>;
  check: () => Promise<void>;
}

const UpdateContext = createContext<UpdateApi | null>(null);

const INITIAL: UpdateState = { pending: null, phase: "idle", progress: 0, checking: false };

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<UpdateState>(INITIAL);
  const ref = useRef(state);
  const update = useCallback((change: Partial<UpdateState>) => {
    ref.current = { ...ref.current, ...change };
    setState(ref.current);
  }, []);

  const check = useCallback(async () => {
    const s = ref.current;
    if (s.checking || s.phase === "installing" || s.phase === "available") return;
    update({ checking: true });
    let offer: UpdateOffer | null = null;
    try {
      offer = await shell.checkForUpdate();
    } catch (e) {
      console.error("auto-update check failed", e);
    }
    if (offer) update({ pending: offer, phase: "available" });
    update({ checking: false });
  }, [update]);

  const install = useCallback(async () => {
    if (!ref.current.pending) return;
    update({ phase: "installing", progress: 0 });
    const subs = new Subscriptions();
    subs.listen("update://progress", ({ payload }) => {
      if (typeof payload === "number" && Number.isFinite(payload)) update({ progress: payload });
    });
    try {
      // On success the program restarts before it answers.
      await bridge.installUpdate();
    } catch (e) {
      console.error("update install failed", e);
      update({ phase: "error" });
    } finally {
      subs.end();
    }
  }, [update]);

  useEffect(() => {
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_MS);
    const onFocus = () => void check();
    window.addEventListener("focus", onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [check]);

  const api = useMemo<UpdateApi>(
    () => ({
      phase: state.phase,
      pending: state.pending,
      progress: state.progress,
      version: state.pending?.version ?? "",
      install,
      check,
    }),
    [state, install, check],
  );

  return <UpdateContext.Provider value={api}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateApi {
  const api = useContext(UpdateContext);
  if (!api) throw new Error("useUpdate must be used within <UpdateProvider>");
  return api;
}
