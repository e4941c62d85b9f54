// Records the core answers and takes, with the field names it writes (snake_case). Argument
// keys of the commands are camelCase; the records inside them keep these names.

export type Rfc3339 = string;
/** A local calendar day, "%Y-%m-%d". */
export type DayText = string;

// ---- Settings -----------------------------------------------------------------------------

export type SavedKind = "monitor" | "window";
export type AccountMaskMode = "all" | "nicknames";

export interface Favorite {
  id: string;
  kind: SavedKind;
  label: string;
  monitor_index: number | null;
  monitor_path: string | null;
  process_name: string | null;
  keyword: string | null;
}

export interface SourceAlias {
  id: string;
  kind: SavedKind;
  process_name: string | null;
  keyword: string | null;
  monitor_index: number | null;
  monitor_path: string | null;
  nickname: string;
}

export type SourceOrderEntry =
  | { kind: "monitor"; device_path: string }
  | { kind: "window"; process_name: string; keyword: string };

export interface AccountAlias {
  id: string;
  account: string;
  nickname: string;
  tags: string[];
}

/** Stored as the core writes them; the page never edits these. */
export type CapturePreset = Record<string, unknown>;
export type SavedSource = Record<string, unknown>;
export type SidecarSeen = Record<string, unknown>;

export interface Settings {
  lead_in_secs: number;
  lead_out_secs: number;
  max_clip_secs: number;
  retention_days: number;
  retention_size_gb: number;
  storage_root: string;
  raw_footage_root: string;
  final_clips_root: string;
  tag_hotkey: string;
  tag_window_secs: number;
  capture_presets: CapturePreset[];
  auto_resume_enabled: boolean;
  auto_rehook_enabled: boolean;
  resume_sources: SavedSource[];
  favorites: Favorite[];
  source_aliases: SourceAlias[];
  account_aliases: AccountAlias[];
  sidecars_seen: SidecarSeen[];
  monitor_order: string[];
  source_order: SourceOrderEntry[];
  auto_send_crash_reports: boolean;
  telemetry_enabled: boolean;
  telemetry_notice_shown: boolean;
  show_new_trade_badge: boolean;
  record_desktop_audio: boolean;
  record_microphone: boolean;
  microphone_device_id: string;
  audio_desktop_muted: boolean;
  audio_mic_muted: boolean;
  mask_accounts: boolean;
  account_mask_mode: AccountMaskMode;
  last_whats_new_version: string;
  setup_offered_platforms: string[];
}

// ---- Trades, tags, notes, moments --------------------------------------------------------

export type Direction = "long" | "short";
export type ClipStatus = "pending" | "ready" | "no_footage" | "failed";
export type SortKey = "time" | "pnl_points" | "instrument" | "duration" | "size_peak" | "direction";
export type SortDir = "asc" | "desc";

export interface ClipFilter {
  instrument: string | null;
  account: string | null;
  tag_id: string | null;
  accounts: string[] | null;
  direction: Direction | null;
  outcome: "win" | "loss" | null;
  since_rfc3339: Rfc3339 | null;
  until_rfc3339: Rfc3339 | null;
  unwatched: boolean | null;
  min_pnl_points: number | null;
  max_pnl_points: number | null;
  min_duration_secs: number | null;
  max_duration_secs: number | null;
}

export interface ClipRef {
  source_id: string;
  path: string;
  label: string;
  source_label: string | null;
  footage_start_ts: Rfc3339 | null;
  process_name: string | null;
}

export interface Tag {
  id: string;
  name: string;
  color: string;
}

export interface TradeSummary {
  id: string;
  instrument: string;
  account: string;
  direction: Direction;
  entry_ts: Rfc3339;
  exit_ts: Rfc3339;
  pnl_points: number;
  pnl_estimated: boolean;
  size_peak: number;
  duration_secs: number;
  note: string | null;
  clips: ClipRef[];
  tags: Tag[];
  clip_status: ClipStatus;
  mfe_points: number | null;
  mae_points: number | null;
  mfe_at: Rfc3339 | null;
  mae_at: Rfc3339 | null;
  excursion_partial: boolean;
  watched_at: Rfc3339 | null;
}

export interface OpenPosition {
  instrument: string;
  account: string;
  direction: Direction;
  size: number;
  entry_ts: Rfc3339;
}

export interface TradeBaselines {
  trades: number;
  avg_size: number | null;
  avg_hold_secs: number | null;
  avg_pnl_points: number | null;
  win_rate: number | null;
  avg_mfe_points: number | null;
  avg_mae_points: number | null;
}

export interface TradeNotes {
  general_assessment: string | null;
  entry_exit: string | null;
  emotions: string | null;
  process_vs_outcome: string | null;
  learning: string | null;
  mood_rating: number | null;
}

export interface MomentTag {
  id: string;
  trade_id: string;
  t_secs: number;
  label: string;
  created_at: Rfc3339;
}

export interface DeleteClipsResult {
  deleted: number;
  failed: number;
}

// ---- Sources and recording ---------------------------------------------------------------

export interface MonitorListItem {
  index: number;
  name: string;
  width: number;
  height: number;
  nickname: string | null;
  device_path: string | null;
  ordinal: number;
}

/** What this desktop cannot record or do (`desktop_capture`), for the Record tab and Settings. */
export interface DesktopCapture {
  /** Why no window can be recorded here, shown in place of the window list; null where they can. */
  windows_unavailable: string | null;
  /** Sources whose saved screen-sharing permission the desktop asked for again. */
  notes: string[];
  /** Where the marker hotkey works only while an X11 window has focus. */
  hotkey_note: string | null;
}

export interface WindowListItem {
  hwnd: number;
  title: string;
  process_name: string;
  width: number;
  height: number;
  nickname: string | null;
}

export interface AudioInputDevice {
  id: string;
  name: string;
}

export interface SourceOrderItem {
  position: number;
  source_id: string;
  kind: SavedKind;
  process_name: string | null;
  keyword: string | null;
  device_path: string | null;
}

export interface ResumedSource {
  id: string;
  label: string;
  kind: string;
}

export interface AutoResumeResult {
  resumed: ResumedSource[];
  skipped: { label: string }[];
}

export type WarningKind =
  | "disk-low"
  | "no-hw-encoder"
  | "source-lost"
  | "audio-unavailable"
  | "source-minimized"
  | "source-stalled"
  | "trade-capture-down"
  | "screen-permission-lost"
  | "user-stopped-capture";

export interface WarningPayload {
  kind: WarningKind;
  detail: string;
}

export interface WarningClearedPayload {
  kind: WarningKind;
}

export interface SourceEventPayload {
  source_id: string;
  label: string;
}

// ---- Footage, sessions, markers ----------------------------------------------------------

export interface FootageSpan {
  session_id: string;
  start_ts: Rfc3339;
  end_ts: Rfc3339;
}

export interface FootageSource {
  source_id: string;
  spans: FootageSpan[];
  /** Null for a source whose footage names no label and that has no nickname. */
  label: string | null;
}

export interface FootageDay {
  sources: FootageSource[];
}

export interface SessionItem {
  session_id: string;
  start_ts: Rfc3339;
  end_ts: Rfc3339;
  source_count: number;
  size_bytes: number;
  blocked: string | null;
}

export interface Marker {
  id: string;
  ts: Rfc3339;
  note: string | null;
  clipped: boolean;
  created_at: Rfc3339;
}

export interface MarkerChanges {
  note?: string | null;
  clipped?: boolean | null;
}

export interface RetroClipRequest {
  date: DayText;
  start_rfc3339: Rfc3339;
  end_rfc3339: Rfc3339;
  source_ids: string[];
  note: string | null;
}

export interface HotkeyRejected {
  attempted: string;
  kept: string;
}

// ---- Storage, build, diagnostics ---------------------------------------------------------

export interface StoragePaths {
  app_data: string;
  raw_footage: string;
  final_clips: string;
}

export interface StorageUsage {
  raw_footage_bytes: number;
  final_clips_bytes: number;
}

export interface BuildInfo {
  version: string;
  commit: string;
  dirty: boolean;
}

export interface PendingCrash {
  crash_kind: string | null;
  has_minidump: boolean;
}

export interface SendReportResult {
  reference: string;
  install_id: string;
  uploaded: boolean;
}

// ---- Sidecars ----------------------------------------------------------------------------

export type SidecarPlatform = "sierra" | "ninjatrader" | "motivewave" | "quantower" | "atas";

export type SidecarState = "offline" | "not-published" | "unknown" | "up-to-date" | "newer" | "stale" | "missing";

export interface SidecarStatus {
  platform: string;
  label: string;
  state: SidecarState;
  installed: string | null;
  latest: string | null;
  downloaded: string | null;
  needs_update: boolean;
  file: string;
  install_dir_hint: string;
  docs_url: string;
  archetype: "local";
  live: boolean;
  since_secs: number | null;
  ingest_seen: boolean;
  test_passed: boolean;
  heartbeats: boolean;
  last_seen: Rfc3339 | null;
  account_filter: string | null;
  beta: boolean;
}

export type InstallOutcome =
  | { outcome: "installed"; version: string; paths: string[]; locked: string[] }
  | { outcome: "locked"; path: string }
  | { outcome: "not_detected"; staged_path: string }
  | { outcome: "download_failed"; detail: string };

export type IntegrationTestResult =
  | { result: "pass"; account: string; instrument: string; version: string | null; latency_ms: number }
  | { result: "rejected"; reason: string }
  | { result: "filtered"; account_filter: string }
  | { result: "picked_up_silent" }
  | { result: "no_response" };

export interface SetupCandidate {
  platform: string;
  label: string;
}

// ---- Accounts, credentials, Tradovate -----------------------------------------------------

export type Environment = "demo" | "live";

export interface TradovateSettings {
  enabled: boolean;
  environment: Environment;
  accounts: string[];
}

export interface TradovateStatus {
  connected: boolean;
  authorized: boolean;
  error: string | null;
  marketData: string | null;
}

export interface OauthStart {
  authorizeUrl: string;
  state: string;
}

export interface LoopbackStart {
  port: number;
  state: string;
}

export interface OauthCallback {
  code: string | null;
  state: string | null;
  error: string | null;
  errorCode: string | null;
  errorDescription: string | null;
}

// ---- Shell services ----------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

/** The payload of every core event by name. */
export interface CoreEvents {
  "recording://warning": WarningPayload;
  "recording://warning-cleared": WarningClearedPayload;
  "recording://stopped": null;
  "recording://resumed": AutoResumeResult;
  "recording://source-down": SourceEventPayload;
  "recording://source-restored": SourceEventPayload;
  "recording://source-removed": SourceEventPayload;
  "permission://screen-granted": unknown;
  "positions://changed": null;
  "update://progress": number;
  "oauth-callback": OauthCallback;
  "clip-added": null;
  "marker-added": Marker;
  "settings://hotkey-rejected": HotkeyRejected;
}

export type CoreEventName = keyof CoreEvents;
