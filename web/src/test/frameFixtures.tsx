// The providers the signed-in frame runs under, and the answers they ask for at start, so a
// view can be tested with the navigation bar and the recording state around it.

import type { ReactNode } from "react";
import { AuthProvider } from "../auth/AuthProvider";
import { RecordingProvider } from "../recording/RecordingProvider";
import { AccountDisplayProvider } from "../shared/accountDisplay";
import { ToastProvider } from "../shared/toast";
import { UpdateProvider } from "../update/UpdateProvider";
import { settingsAnswer } from "./coreRecords";
import { type Handler, JsonText } from "./fakeCore";

/** What the frame's providers and the navigation bar read when they start. */
export const FRAME_HANDLERS: Record<string, Handler> = {
  "plugin:updater|check": () => null,
  recording_active: () => false,
  screen_permission_status: () => true,
  sidecar_status: () => new JsonText("[]"),
  list_accounts: () => new JsonText("[]"),
  list_account_aliases: () => new JsonText("[]"),
  get_settings: () => settingsAnswer(),
  detect_setup_candidates: () => [],
};

export function FrameProviders({ children }: { children: ReactNode }) {
  return (
    <UpdateProvider>
      {/* A build without a sign-in service: signed in locally, no account. */}
      <AuthProvider client={null}>
        <ToastProvider>
          <RecordingProvider>
            <AccountDisplayProvider>{children}</AccountDisplayProvider>
          </RecordingProvider>
        </ToastProvider>
      </AuthProvider>
    </UpdateProvider>
  );
}
