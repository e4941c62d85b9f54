// Records as the core writes them: compact JSON, every key in its order, reals with their ".0",
// instants in the journal's "+00:00" form. Tests answer with these texts so that the page's
// text comparisons and parsing see exactly what a real answer looks like.

import type {
  AccountAlias,
  AudioInputDevice,
  ClipRef,
  FootageDay,
  FootageSource,
  FootageSpan,
  Marker,
  MomentTag,
  MonitorListItem,
  OpenPosition,
  SessionItem,
  Settings,
  SidecarStatus,
  SourceAlias,
  SourceOrderEntry,
  SourceOrderItem,
  Tag,
  TradeBaselines,
  TradeNotes,
  TradeSummary,
  TradovateSettings,
  TradovateStatus,
  WindowListItem,
} from "../bridge/types";
import { JsonText } from "./fakeCore";

/** A real the way the core writes it: shortest form, an integral value keeps ".0", non-finite is null. */
export function realText(n: number | null): string {
  if (n === null || !Number.isFinite(n)) return "null";
  if (Object.is(n, -0)) return "-0.0";
  const abs = Math.abs(n);
  if (abs !== 0 && (abs >= 1e16 || abs < 1e-5)) return n.toExponential().replace("e+", "e").replace(/\.?0*e/, "e");
  const text = String(n);
  return Number.isInteger(n) ? `${text}.0` : text;
}

const str = (v: string | null) => (v === null ? "null" : JSON.stringify(v));
const int = (v: number | null) => (v === null ? "null" : String(Math.trunc(v)));
const bool = (v: boolean) => (v ? "true" : "false");
const list = <T>(items: readonly T[], write: (item: T) => string) => `[${items.map(write).join(",")}]`;
const obj = (fields: [string, string][]) => `{${fields.map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(",")}}`;

export const tagText = (t: Tag) =>
  obj([
    ["id", str(t.id)],
    ["name", str(t.name)],
    ["color", str(t.color)],
  ]);

export const clipText = (c: ClipRef) =>
  obj([
    ["source_id", str(c.source_id)],
    ["path", str(c.path)],
    ["label", str(c.label)],
    ["source_label", str(c.source_label)],
    ["footage_start_ts", str(c.footage_start_ts)],
    ["process_name", str(c.process_name)],
  ]);

export const tradeText = (t: TradeSummary) =>
  obj([
    ["id", str(t.id)],
    ["instrument", str(t.instrument)],
    ["account", str(t.account)],
    ["direction", str(t.direction)],
    ["entry_ts", str(t.entry_ts)],
    ["exit_ts", str(t.exit_ts)],
    ["pnl_points", realText(t.pnl_points)],
    ["pnl_estimated", bool(t.pnl_estimated)],
    ["size_peak", int(t.size_peak)],
    ["duration_secs", int(t.duration_secs)],
    ["note", str(t.note)],
    ["clips", list(t.clips, clipText)],
    ["tags", list(t.tags, tagText)],
    ["clip_status", str(t.clip_status)],
    ["mfe_points", realText(t.mfe_points)],
    ["mae_points", realText(t.mae_points)],
    ["mfe_at", str(t.mfe_at)],
    ["mae_at", str(t.mae_at)],
    ["excursion_partial", bool(t.excursion_partial)],
    ["watched_at", str(t.watched_at)],
  ]);

export const positionText = (p: OpenPosition) =>
  obj([
    ["instrument", str(p.instrument)],
    ["account", str(p.account)],
    ["direction", str(p.direction)],
    ["size", int(p.size)],
    ["entry_ts", str(p.entry_ts)],
  ]);

export const baselinesText = (b: TradeBaselines) =>
  obj([
    ["trades", int(b.trades)],
    ["avg_size", realText(b.avg_size)],
    ["avg_hold_secs", realText(b.avg_hold_secs)],
    ["avg_pnl_points", realText(b.avg_pnl_points)],
    ["win_rate", realText(b.win_rate)],
    ["avg_mfe_points", realText(b.avg_mfe_points)],
    ["avg_mae_points", realText(b.avg_mae_points)],
  ]);

export const notesText = (n: TradeNotes) =>
  obj([
    ["general_assessment", str(n.general_assessment)],
    ["entry_exit", str(n.entry_exit)],
    ["emotions", str(n.emotions)],
    ["process_vs_outcome", str(n.process_vs_outcome)],
    ["learning", str(n.learning)],
    ["mood_rating", int(n.mood_rating)],
  ]);

export const momentText = (m: MomentTag) =>
  obj([
    ["id", str(m.id)],
    ["trade_id", str(m.trade_id)],
    ["t_secs", realText(m.t_secs)],
    ["label", str(m.label)],
    ["created_at", str(m.created_at)],
  ]);

export const accountAliasText = (a: AccountAlias) =>
  obj([
    ["id", str(a.id)],
    ["account", str(a.account)],
    ["nickname", str(a.nickname)],
    ["tags", list(a.tags, str)],
  ]);

export const sourceAliasText = (a: SourceAlias) =>
  obj([
    ["id", str(a.id)],
    ["kind", str(a.kind)],
    ["process_name", str(a.process_name)],
    ["keyword", str(a.keyword)],
    ["monitor_index", int(a.monitor_index)],
    ["monitor_path", str(a.monitor_path)],
    ["nickname", str(a.nickname)],
  ]);

export const orderEntryText = (e: SourceOrderEntry) =>
  e.kind === "monitor"
    ? obj([
        ["kind", str(e.kind)],
        ["device_path", str(e.device_path)],
      ])
    : obj([
        ["kind", str(e.kind)],
        ["process_name", str(e.process_name)],
        ["keyword", str(e.keyword)],
      ]);

export const orderItemText = (i: SourceOrderItem) =>
  obj([
    ["position", int(i.position)],
    ["source_id", str(i.source_id)],
    ["kind", str(i.kind)],
    ["process_name", str(i.process_name)],
    ["keyword", str(i.keyword)],
    ["device_path", str(i.device_path)],
  ]);

export const monitorText = (m: MonitorListItem) =>
  obj([
    ["index", int(m.index)],
    ["name", str(m.name)],
    ["width", int(m.width)],
    ["height", int(m.height)],
    ["nickname", str(m.nickname)],
    ["device_path", str(m.device_path)],
    ["ordinal", int(m.ordinal)],
  ]);

export const windowText = (w: WindowListItem) =>
  obj([
    ["hwnd", int(w.hwnd)],
    ["title", str(w.title)],
    ["process_name", str(w.process_name)],
    ["width", int(w.width)],
    ["height", int(w.height)],
    ["nickname", str(w.nickname)],
  ]);

export const audioDeviceText = (d: AudioInputDevice) =>
  obj([
    ["id", str(d.id)],
    ["name", str(d.name)],
  ]);

export const markerText = (m: Marker) =>
  obj([
    ["id", str(m.id)],
    ["ts", str(m.ts)],
    ["note", str(m.note)],
    ["clipped", bool(m.clipped)],
    ["created_at", str(m.created_at)],
  ]);

export const spanText = (s: FootageSpan) =>
  obj([
    ["session_id", str(s.session_id)],
    ["start_ts", str(s.start_ts)],
    ["end_ts", str(s.end_ts)],
  ]);

export const footageSourceText = (f: FootageSource) =>
  obj([
    ["source_id", str(f.source_id)],
    ["spans", list(f.spans, spanText)],
    ["label", str(f.label)],
  ]);

export const footageDayText = (d: FootageDay) => obj([["sources", list(d.sources, footageSourceText)]]);

export const sessionText = (s: SessionItem) =>
  obj([
    ["session_id", str(s.session_id)],
    ["start_ts", str(s.start_ts)],
    ["end_ts", str(s.end_ts)],
    ["source_count", int(s.source_count)],
    ["size_bytes", int(s.size_bytes)],
    ["blocked", str(s.blocked)],
  ]);

export const sidecarStatusText = (s: SidecarStatus) =>
  obj([
    ["platform", str(s.platform)],
    ["label", str(s.label)],
    ["state", str(s.state)],
    ["installed", str(s.installed)],
    ["latest", str(s.latest)],
    ["downloaded", str(s.downloaded)],
    ["needs_update", bool(s.needs_update)],
    ["file", str(s.file)],
    ["install_dir_hint", str(s.install_dir_hint)],
    ["docs_url", str(s.docs_url)],
    ["archetype", str(s.archetype)],
    ["live", bool(s.live)],
    ["since_secs", int(s.since_secs)],
    ["ingest_seen", bool(s.ingest_seen)],
    ["test_passed", bool(s.test_passed)],
    ["heartbeats", bool(s.heartbeats)],
    ["last_seen", str(s.last_seen)],
    ["account_filter", str(s.account_filter)],
    ["beta", bool(s.beta)],
  ]);

export const tradovateStatusText = (s: TradovateStatus) =>
  obj([
    ["connected", bool(s.connected)],
    ["authorized", bool(s.authorized)],
    ["error", str(s.error)],
    ["marketData", str(s.marketData)],
  ]);

export const tradovateSettingsText = (s: TradovateSettings) =>
  obj([
    ["enabled", bool(s.enabled)],
    ["environment", str(s.environment)],
    ["accounts", list(s.accounts, str)],
  ]);

/** The settings document the core writes for a fresh journal, byte for byte. */
export const DEFAULT_SETTINGS_TEXT =
  '{"lead_in_secs":30,"lead_out_secs":15,"max_clip_secs":600,"retention_days":7,"retention_size_gb":200,' +
  '"storage_root":"","raw_footage_root":"","final_clips_root":"","tag_hotkey":"CmdOrCtrl+Shift+T",' +
  '"tag_window_secs":60,"capture_presets":[],"auto_resume_enabled":true,"auto_rehook_enabled":true,' +
  '"resume_sources":[],"favorites":[],"source_aliases":[],"account_aliases":[],"sidecars_seen":[],' +
  '"monitor_order":[],"source_order":[],"auto_send_crash_reports":false,"telemetry_enabled":true,' +
  '"telemetry_notice_shown":false,"show_new_trade_badge":true,"record_desktop_audio":false,' +
  '"record_microphone":false,"microphone_device_id":"","audio_desktop_muted":false,"audio_mic_muted":false,' +
  '"mask_accounts":false,"account_mask_mode":"all","last_whats_new_version":"","setup_offered_platforms":[]}';

export const DEFAULT_SETTINGS: Settings = JSON.parse(DEFAULT_SETTINGS_TEXT) as Settings;

/** The settings document with some keys changed, keys kept in the core's order. */
export function settingsText(changes: Partial<Settings> = {}): string {
  return JSON.stringify({ ...DEFAULT_SETTINGS, ...changes });
}

// ---- Answers ------------------------------------------------------------------------------

export const tradesAnswer = (trades: readonly TradeSummary[]) => new JsonText(list(trades, tradeText));
export const positionsAnswer = (positions: readonly OpenPosition[]) => new JsonText(list(positions, positionText));
export const tagsAnswer = (tags: readonly Tag[]) => new JsonText(list(tags, tagText));
export const aliasesAnswer = (aliases: readonly AccountAlias[]) => new JsonText(list(aliases, accountAliasText));
export const accountsAnswer = (accounts: readonly string[]) => new JsonText(list(accounts, str));
export const momentsAnswer = (moments: readonly MomentTag[]) => new JsonText(list(moments, momentText));
export const settingsAnswer = (changes: Partial<Settings> = {}) => new JsonText(settingsText(changes));
export const monitorsAnswer = (monitors: readonly MonitorListItem[]) => new JsonText(list(monitors, monitorText));
export const windowsAnswer = (windows: readonly WindowListItem[]) => new JsonText(list(windows, windowText));
export const devicesAnswer = (devices: readonly AudioInputDevice[]) => new JsonText(list(devices, audioDeviceText));
export const markersAnswer = (markers: readonly Marker[]) => new JsonText(list(markers, markerText));
export const footageAnswer = (day: FootageDay) => new JsonText(footageDayText(day));
export const sessionsAnswer = (sessions: readonly SessionItem[]) => new JsonText(list(sessions, sessionText));
export const daysAnswer = (days: readonly string[]) => new JsonText(list(days, str));
export const sidecarsAnswer = (statuses: readonly SidecarStatus[]) => new JsonText(list(statuses, sidecarStatusText));
export const orderItemsAnswer = (items: readonly SourceOrderItem[]) => new JsonText(list(items, orderItemText));
export const orderEntriesAnswer = (entries: readonly SourceOrderEntry[]) => new JsonText(list(entries, orderEntryText));

// ---- Record builders ----------------------------------------------------------------------

/** A closed round trip with every field present; `entry_ts` and `exit_ts` follow from `at`. */
export function makeTrade(fields: Partial<TradeSummary> & { id: string }): TradeSummary {
  return {
    instrument: "MNQ 03-25",
    account: "SIM-1",
    direction: "long",
    entry_ts: "2025-03-05T14:30:00+00:00",
    exit_ts: "2025-03-05T14:31:00+00:00",
    pnl_points: 1.5,
    pnl_estimated: false,
    size_peak: 1,
    duration_secs: 60,
    note: null,
    clips: [],
    tags: [],
    clip_status: "ready",
    mfe_points: null,
    mae_points: null,
    mfe_at: null,
    mae_at: null,
    excursion_partial: false,
    watched_at: null,
    ...fields,
  };
}

export function makeClip(fields: Partial<ClipRef> & { source_id: string }): ClipRef {
  return {
    path: `/home/u/.local/share/Velto/clips/t/${fields.source_id}.mp4`,
    label: "MNQ long",
    source_label: null,
    footage_start_ts: null,
    process_name: null,
    ...fields,
  };
}

export const tag = (id: string, name: string, color = "rose"): Tag => ({ id, name, color });

/** One platform's status as `sidecar_liveness` answers it when nothing was ever heard of it. */
export function makeSidecar(fields: Partial<SidecarStatus> & { platform: string }): SidecarStatus {
  return {
    label: fields.platform,
    state: "offline",
    installed: null,
    latest: null,
    downloaded: null,
    needs_update: false,
    file: "",
    install_dir_hint: "",
    docs_url: "",
    archetype: "local",
    live: false,
    since_secs: null,
    ingest_seen: false,
    test_passed: false,
    heartbeats: false,
    last_seen: null,
    account_filter: null,
    beta: false,
    ...fields,
  };
}

export function makeMonitor(fields: Partial<MonitorListItem> & { index: number }): MonitorListItem {
  return {
    name: `DP-${fields.index}`,
    width: 1920,
    height: 1080,
    nickname: null,
    device_path: `randr:DP-${fields.index}#edid10ac:a0c4`,
    ordinal: fields.index,
    ...fields,
  };
}

export function makeWindow(fields: Partial<WindowListItem> & { hwnd: number }): WindowListItem {
  return {
    title: `xterm ${fields.hwnd}`,
    process_name: "xterm",
    width: 800,
    height: 600,
    nickname: null,
    ...fields,
  };
}
