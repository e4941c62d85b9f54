// The one table through which every view calls the core: one operation per command. Each
// operation sends its arguments under fixed camelCase keys, unchecked and unconverted, and
// returns the command's answer. Records keep their snake_case fields.

import { type Invoke, invoke as coreInvoke } from "./invoke";
import type {
  DesktopCapture,
  AccountAlias,
  AccountMaskMode,
  AudioInputDevice,
  AutoResumeResult,
  BuildInfo,
  ClipFilter,
  DayText,
  DeleteClipsResult,
  Environment,
  FootageDay,
  InstallOutcome,
  IntegrationTestResult,
  Marker,
  MarkerChanges,
  MomentTag,
  MonitorListItem,
  OauthStart,
  OpenPosition,
  PendingCrash,
  RetroClipRequest,
  SendReportResult,
  SessionItem,
  SetupCandidate,
  Settings,
  SidecarStatus,
  SortDir,
  SortKey,
  SourceAlias,
  SourceOrderEntry,
  SourceOrderItem,
  StoragePaths,
  StorageUsage,
  Tag,
  TradeBaselines,
  TradeNotes,
  TradeSummary,
  TradovateSettings,
  TradovateStatus,
  WarningPayload,
  WindowListItem,
} from "./types";

export type TrackProps = Record<string, unknown> | null;

export function createCommandBridge(invoke: Invoke) {
  /** Fire and forget: never fails towards the caller and writes nothing to the console. */
  const track = (event: string, props?: TrackProps): void => {
    try {
      invoke("track_event", { event, props: props ?? null }).catch(() => {});
    } catch {
      // A transport that throws at once is ignored as well.
    }
  };

  const feature = (name: string, extra: Record<string, unknown> = {}) =>
    track("feature_used", { feature: name, ...extra });

  return {
    listTrades: (filter: ClipFilter, sortKey: SortKey, sortDir: SortDir) =>
      invoke<TradeSummary[]>("list_trades", { filter, sortKey, sortDir }),
    tradeBaselines: (instrumentRoot: string | null, account: string | null) =>
      invoke<TradeBaselines>("trade_baselines", { instrumentRoot, account }),
    listAccounts: () => invoke<string[]>("list_accounts", {}),
    listAccountAliases: () => invoke<AccountAlias[]>("list_account_aliases", {}),
    setAccountAlias: (alias: AccountAlias) => invoke<null>("set_account_alias", { alias }),
    setAccountTags: (account: string, tags: string[]) => invoke<null>("set_account_tags", { account, tags }),
    setAccountMask: (mask: boolean, mode: AccountMaskMode) => invoke<null>("set_account_mask", { mask, mode }),
    ackWhatsNew: (version: string) => invoke<null>("ack_whats_new", { version }),
    listOpenPositions: () => invoke<OpenPosition[]>("list_open_positions", {}),
    flattenPosition: (instrument: string, account: string) =>
      invoke<null>("flatten_position", { instrument, account }),
    installUpdate: () => invoke<null>("install_update", {}),
    getSettings: () => invoke<Settings>("get_settings", {}),
    setSettings: (settings: Settings) => invoke<null>("set_settings", { settings }),
    suspendMarkerHotkey: () => invoke<null>("suspend_marker_hotkey", {}),
    resumeMarkerHotkey: () => invoke<null>("resume_marker_hotkey", {}),
    listMonitors: () => invoke<MonitorListItem[]>("list_monitors", {}),
    sourceOrder: () => invoke<SourceOrderItem[]>("source_order", {}),
    savedSourceOrder: () => invoke<SourceOrderEntry[]>("saved_source_order", {}),
    setSourceOrder: (entries: SourceOrderEntry[]) => invoke<null>("set_source_order", { entries }),
    clearSourceOrder: () => invoke<null>("clear_source_order", {}),
    listWindows: () => invoke<WindowListItem[]>("list_windows", {}),
    desktopCapture: () => invoke<DesktopCapture>("desktop_capture", {}),
    identifyMonitors: () => invoke<null>("identify_monitors", {}),
    listAudioInputDevices: () => invoke<AudioInputDevice[]>("list_audio_input_devices", {}),
    startRecording: (sourceIds: string[]) => invoke<string[]>("start_recording", { sourceIds }),
    stopRecording: () => invoke<null>("stop_recording", {}),
    recordingActive: () => invoke<boolean>("recording_active", {}),
    openWarnings: () => invoke<WarningPayload[]>("open_warnings", {}),
    autoResume: () => invoke<AutoResumeResult>("auto_resume", {}),
    screenPermissionStatus: () => invoke<boolean>("screen_permission_status", {}),
    requestScreenPermission: () => invoke<boolean>("request_screen_permission", {}),
    openScreenRecordingSettings: () => invoke<boolean>("open_screen_recording_settings", {}),
    restartApp: () => invoke<never>("restart_app", {}),
    getStoragePaths: () => invoke<StoragePaths>("get_storage_paths", {}),
    getStorageUsage: () => invoke<StorageUsage>("get_storage_usage", {}),
    getBuildInfo: () => invoke<BuildInfo>("get_build_info", {}),
    deleteClip: (tradeId: string) => invoke<null>("delete_clip", { tradeId }),
    deleteClips: async (tradeIds: string[]) => {
      const result = await invoke<DeleteClipsResult>("delete_clips", { tradeIds });
      // The number asked for, not the number deleted.
      feature("bulk_delete", { count: tradeIds.length });
      return result;
    },
    exportTradesCsv: async (filter: ClipFilter, dest: string) => {
      const written = await invoke<number>("export_trades_csv", { filter, dest });
      feature("export_csv", { count: written });
      return written;
    },
    revealClipFolder: (path: string) => invoke<null>("reveal_clip_folder", { path }),
    sidecarStatus: () => invoke<SidecarStatus[]>("sidecar_status", {}),
    downloadSidecar: (platform: string) => invoke<unknown>("download_sidecar", { platform }),
    installSidecar: (platform: string) => invoke<InstallOutcome>("install_sidecar", { platform }),
    sidecarLiveness: () => invoke<SidecarStatus[]>("sidecar_liveness", {}),
    testIntegration: (platform: string) => invoke<IntegrationTestResult>("test_integration", { platform }),
    detectSetupCandidates: () => invoke<SetupCandidate[]>("detect_setup_candidates", {}),
    markSetupOffered: (platforms: string[]) => invoke<null>("mark_setup_offered", { platforms }),
    setTradeTags: (tradeId: string, tagIds: string[]) => invoke<null>("set_trade_tags", { tradeId, tagIds }),
    listTags: () => invoke<Tag[]>("list_tags", {}),
    createTag: (name: string, color: string) => invoke<Tag>("create_tag", { name, color }),
    updateTag: (id: string, name: string | null, color: string | null) =>
      invoke<null>("update_tag", { id, name, color }),
    deleteTag: (id: string) => invoke<null>("delete_tag", { id }),
    tagUsage: (id: string) => invoke<number>("tag_usage", { id }),
    markTradeWatched: (tradeId: string) => invoke<null>("mark_trade_watched", { tradeId }),
    listSourceAliases: () => invoke<SourceAlias[]>("list_source_aliases", {}),
    setSourceAlias: (alias: SourceAlias) => invoke<null>("set_source_alias", { alias }),
    deleteSourceAlias: (id: string) => invoke<null>("delete_source_alias", { id }),
    listFootageDays: () => invoke<DayText[]>("list_footage_days", {}),
    listFootage: (date: DayText) => invoke<FootageDay>("list_footage", { date }),
    listSessions: (date: DayText) => invoke<SessionItem[]>("list_sessions", { date }),
    deleteSession: async (sessionId: string) => {
      const result = await invoke<null>("delete_session", { sessionId });
      feature("session_deleted");
      return result;
    },
    generateRetroClip: async (req: RetroClipRequest) => {
      const tradeId = await invoke<string>("generate_retro_clip", { req });
      feature("retro_clip_generated");
      return tradeId;
    },
    dropMarker: async () => {
      const marker = await invoke<Marker>("drop_marker", {});
      feature("marker_dropped");
      return marker;
    },
    listMarkers: (date: DayText) => invoke<Marker[]>("list_markers", { date }),
    // Null leaves that field as it is.
    updateMarker: (id: string, changes: MarkerChanges) =>
      invoke<null>("update_marker", { id, note: changes.note ?? null, clipped: changes.clipped ?? null }),
    deleteMarker: (id: string) => invoke<null>("delete_marker", { id }),
    getTradeNotes: (tradeId: string) => invoke<TradeNotes>("get_trade_notes", { tradeId }),
    setTradeNotes: async (tradeId: string, notes: TradeNotes): Promise<void> => {
      await invoke<null>("set_trade_notes", { tradeId, notes });
      feature("notes_saved");
    },
    listMomentTags: (tradeId: string) => invoke<MomentTag[]>("list_moment_tags", { tradeId }),
    addMomentTag: async (tradeId: string, tSecs: number, label: string) => {
      const moment = await invoke<MomentTag>("add_moment_tag", { tradeId, tSecs, label });
      track("moment_tag_created", null);
      return moment;
    },
    deleteMomentTag: (id: string) => invoke<null>("delete_moment_tag", { id }),
    track,
    sendLogs: (note: string | null, email: string | null) => invoke<SendReportResult>("send_logs", { note, email }),
    reportJsError: (message: string, stack: string | null) => invoke<null>("report_js_error", { message, stack }),
    pendingCrashReport: () => invoke<PendingCrash | null>("pending_crash_report", {}),
    sendCrashReport: (note: string | null, remember: boolean, email: string | null) =>
      invoke<SendReportResult>("send_crash_report", { note, remember, email }),
    dismissCrashReport: () => invoke<null>("dismiss_crash_report", {}),
    revealLogsFolder: () => invoke<null>("reveal_logs_folder", {}),
    installId: () => invoke<string>("install_id", {}),
    tradovateGetSettings: () => invoke<TradovateSettings>("tradovate_get_settings", {}),
    tradovateSetSettings: (settings: TradovateSettings) => invoke<null>("tradovate_set_settings", { settings }),
    tradovateBeginConnect: (environment: Environment) =>
      invoke<OauthStart>("tradovate_begin_connect", { environment }),
    tradovateClaim: (state: string, accessToken: string) => invoke<boolean>("tradovate_claim", { state, accessToken }),
    tradovateDisconnect: () => invoke<null>("tradovate_disconnect", {}),
    tradovateListAccounts: () => invoke<string[]>("tradovate_list_accounts", {}),
    tradovateSetVeltoToken: (accessToken: string | null) =>
      invoke<null>("tradovate_set_velto_token", { accessToken }),
    tradovateStatus: () => invoke<TradovateStatus>("tradovate_status", {}),
  };
}

export type CommandBridge = ReturnType<typeof createCommandBridge>;

/** The page's one bridge, created at load. */
export const bridge: CommandBridge = createCommandBridge(coreInvoke);
