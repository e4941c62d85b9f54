// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { type FakeCore, deferred, flush, installFakeCore } from "../test/fakeCore";
import { bridge } from "./commandBridge";
import commandNames from "./commands.json";
import { DIRECT_COMMANDS, direct } from "./direct";

// Operation, command, argument keys in the order the operation takes its arguments.
const OPERATIONS: [string, string, string[]][] = [
  ["listTrades", "list_trades", ["filter", "sortKey", "sortDir"]],
  ["tradeBaselines", "trade_baselines", ["instrumentRoot", "account"]],
  ["listAccounts", "list_accounts", []],
  ["listAccountAliases", "list_account_aliases", []],
  ["setAccountAlias", "set_account_alias", ["alias"]],
  ["setAccountTags", "set_account_tags", ["account", "tags"]],
  ["setAccountMask", "set_account_mask", ["mask", "mode"]],
  ["ackWhatsNew", "ack_whats_new", ["version"]],
  ["listOpenPositions", "list_open_positions", []],
  ["flattenPosition", "flatten_position", ["instrument", "account"]],
  ["installUpdate", "install_update", []],
  ["getSettings", "get_settings", []],
  ["setSettings", "set_settings", ["settings"]],
  ["suspendMarkerHotkey", "suspend_marker_hotkey", []],
  ["resumeMarkerHotkey", "resume_marker_hotkey", []],
  ["listMonitors", "list_monitors", []],
  ["sourceOrder", "source_order", []],
  ["savedSourceOrder", "saved_source_order", []],
  ["setSourceOrder", "set_source_order", ["entries"]],
  ["clearSourceOrder", "clear_source_order", []],
  ["listWindows", "list_windows", []],
  ["desktopCapture", "desktop_capture", []],
  ["identifyMonitors", "identify_monitors", []],
  ["listAudioInputDevices", "list_audio_input_devices", []],
  ["startRecording", "start_recording", ["sourceIds"]],
  ["stopRecording", "stop_recording", []],
  ["recordingActive", "recording_active", []],
  ["openWarnings", "open_warnings", []],
  ["autoResume", "auto_resume", []],
  ["screenPermissionStatus", "screen_permission_status", []],
  ["requestScreenPermission", "request_screen_permission", []],
  ["openScreenRecordingSettings", "open_screen_recording_settings", []],
  ["restartApp", "restart_app", []],
  ["getStoragePaths", "get_storage_paths", []],
  ["getStorageUsage", "get_storage_usage", []],
  ["getBuildInfo", "get_build_info", []],
  ["deleteClip", "delete_clip", ["tradeId"]],
  ["deleteClips", "delete_clips", ["tradeIds"]],
  ["exportTradesCsv", "export_trades_csv", ["filter", "dest"]],
  ["revealClipFolder", "reveal_clip_folder", ["path"]],
  ["sidecarStatus", "sidecar_status", []],
  ["downloadSidecar", "download_sidecar", ["platform"]],
  ["installSidecar", "install_sidecar", ["platform"]],
  ["sidecarLiveness", "sidecar_liveness", []],
  ["testIntegration", "test_integration", ["platform"]],
  ["detectSetupCandidates", "detect_setup_candidates", []],
  ["markSetupOffered", "mark_setup_offered", ["platforms"]],
  ["setTradeTags", "set_trade_tags", ["tradeId", "tagIds"]],
  ["listTags", "list_tags", []],
  ["createTag", "create_tag", ["name", "color"]],
  ["updateTag", "update_tag", ["id", "name", "color"]],
  ["deleteTag", "delete_tag", ["id"]],
  ["tagUsage", "tag_usage", ["id"]],
  ["markTradeWatched", "mark_trade_watched", ["tradeId"]],
  ["listSourceAliases", "list_source_aliases", []],
  ["setSourceAlias", "set_source_alias", ["alias"]],
  ["deleteSourceAlias", "delete_source_alias", ["id"]],
  ["listFootageDays", "list_footage_days", []],
  ["listFootage", "list_footage", ["date"]],
  ["listSessions", "list_sessions", ["date"]],
  ["deleteSession", "delete_session", ["sessionId"]],
  ["generateRetroClip", "generate_retro_clip", ["req"]],
  ["dropMarker", "drop_marker", []],
  ["listMarkers", "list_markers", ["date"]],
  ["updateMarker", "update_marker", ["id", "note", "clipped"]],
  ["deleteMarker", "delete_marker", ["id"]],
  ["getTradeNotes", "get_trade_notes", ["tradeId"]],
  ["setTradeNotes", "set_trade_notes", ["tradeId", "notes"]],
  ["listMomentTags", "list_moment_tags", ["tradeId"]],
  ["addMomentTag", "add_moment_tag", ["tradeId", "tSecs", "label"]],
  ["deleteMomentTag", "delete_moment_tag", ["id"]],
  ["track", "track_event", ["event", "props"]],
  ["sendLogs", "send_logs", ["note", "email"]],
  ["reportJsError", "report_js_error", ["message", "stack"]],
  ["pendingCrashReport", "pending_crash_report", []],
  ["sendCrashReport", "send_crash_report", ["note", "remember", "email"]],
  ["dismissCrashReport", "dismiss_crash_report", []],
  ["revealLogsFolder", "reveal_logs_folder", []],
  ["installId", "install_id", []],
  ["tradovateGetSettings", "tradovate_get_settings", []],
  ["tradovateSetSettings", "tradovate_set_settings", ["settings"]],
  ["tradovateBeginConnect", "tradovate_begin_connect", ["environment"]],
  ["tradovateClaim", "tradovate_claim", ["state", "accessToken"]],
  ["tradovateDisconnect", "tradovate_disconnect", []],
  ["tradovateListAccounts", "tradovate_list_accounts", []],
  ["tradovateSetVeltoToken", "tradovate_set_velto_token", ["accessToken"]],
  ["tradovateStatus", "tradovate_status", []],
];

// Both exceptions take other arguments than their keys; they have tests of their own.
const SPECIAL = new Set(["updateMarker", "track"]);

type AnyOp = (...args: unknown[]) => Promise<unknown> | void;
const op = (name: string) => (bridge as unknown as Record<string, AnyOp>)[name] as AnyOp;

const ANSWERS: Record<string, unknown> = {
  delete_clips: { deleted: 1, failed: 2 },
  export_trades_csv: 7,
  generate_retro_clip: "tag-1",
  drop_marker: { id: "m1", ts: "2025-01-02T14:30:00Z", note: null, clipped: false, created_at: "2025-01-02T14:30:00Z" },
  add_moment_tag: { id: "t1", trade_id: "x", t_secs: 3, label: "l", created_at: "2025-01-02T14:30:00Z" },
};

function answeringCore(): FakeCore {
  const core = installFakeCore();
  for (const [, cmd] of OPERATIONS) core.on(cmd, () => ANSWERS[cmd] ?? null);
  return core;
}

describe("the command names", () => {
  it("the bridge's commands and the direct ones are exactly the core's 91 commands", () => {
    const mine = [...OPERATIONS.map(([, cmd]) => cmd), ...DIRECT_COMMANDS].sort();
    expect(new Set(mine).size).toBe(mine.length);
    expect(mine).toEqual([...(commandNames as string[])].sort());
    expect(commandNames).toHaveLength(92);
  });

  it("the bridge has one operation for each row and nothing else", () => {
    expect(Object.keys(bridge).sort()).toEqual(OPERATIONS.map(([name]) => name).sort());
  });
});

describe("argument keys", () => {
  it.each(OPERATIONS.filter(([name]) => !SPECIAL.has(name)))(
    "%s sends %s with its keys",
    async (name, cmd, keys) => {
      const core = answeringCore();
      // A distinct value per argument, so a key that takes the wrong argument shows.
      const values = keys.map((k, i) => ({ sample: `${k}#${i}` }));
      await op(name)(...values);
      const call = core.calls[0];
      expect(call?.cmd).toBe(cmd);
      expect(Object.keys(call?.args ?? {})).toEqual(keys);
      keys.forEach((k, i) => expect(call?.args[k]).toBe(values[i]));
    },
  );

  it.each([
    ["secretGet", "secret_get", ["key"]],
    ["secretSet", "secret_set", ["key", "value"]],
    ["secretDelete", "secret_delete", ["key"]],
    ["startLoopback", "start_loopback", []],
    ["telemetrySetUser", "telemetry_set_user", ["userId"]],
  ] as [keyof typeof direct, string, string[]][])("direct %s sends %s with its keys", async (name, cmd, keys) => {
    const core = installFakeCore({ [cmd]: () => null });
    const values = keys.map((k) => `${k}-value`);
    await (direct[name] as (...a: unknown[]) => Promise<unknown>)(...values);
    expect(core.calls).toEqual([{ cmd, args: Object.fromEntries(keys.map((k, i) => [k, values[i]])) }]);
  });

  it("records keep their snake_case fields: arguments pass through unconverted", async () => {
    const core = installFakeCore({ set_trade_notes: () => null });
    const notes = { general_assessment: "ok", entry_exit: null, emotions: null, process_vs_outcome: null, learning: null, mood_rating: 4 };
    await bridge.setTradeNotes("t-1", notes);
    expect(core.callsOf("set_trade_notes")[0]?.args).toEqual({ tradeId: "t-1", notes });
    expect(core.callsOf("set_trade_notes")[0]?.args.notes).toBe(notes);
  });
});

describe("updateMarker", () => {
  it.each([
    [{ note: "scaled out" }, "scaled out", null],
    [{ clipped: true }, null, true],
    [{}, null, null],
    [{ note: null, clipped: false }, null, false],
    [{ note: "", clipped: true }, "", true],
  ])("%j sends note %j and clipped %j", async (changes, note, clipped) => {
    const core = installFakeCore({ update_marker: () => null });
    await bridge.updateMarker("m-1", changes);
    expect(core.calls).toEqual([{ cmd: "update_marker", args: { id: "m-1", note, clipped } }]);
  });
});

describe("telemetry after success", () => {
  it.each([
    ["deleteClips", [["a", "b", "c"]], { event: "feature_used", props: { feature: "bulk_delete", count: 3 } }],
    ["exportTradesCsv", [{}, "/tmp/x.csv"], { event: "feature_used", props: { feature: "export_csv", count: 7 } }],
    ["deleteSession", ["s-1"], { event: "feature_used", props: { feature: "session_deleted" } }],
    ["generateRetroClip", [{}], { event: "feature_used", props: { feature: "retro_clip_generated" } }],
    ["dropMarker", [], { event: "feature_used", props: { feature: "marker_dropped" } }],
    ["setTradeNotes", ["t-1", {}], { event: "feature_used", props: { feature: "notes_saved" } }],
    ["addMomentTag", ["t-1", 3, "entry"], { event: "moment_tag_created", props: null }],
  ] as [string, unknown[], unknown][])("%s records %j and answers unchanged", async (name, args, event) => {
    const core = answeringCore();
    const answer = await op(name)(...args);
    expect(core.tracked()).toEqual([event]);
    const cmd = OPERATIONS.find(([n]) => n === name)?.[1] as string;
    expect(core.calls.map((c) => c.cmd)).toEqual([cmd, "track_event"]);
    if (name === "setTradeNotes") expect(answer).toBeUndefined();
    else expect(answer).toEqual(ANSWERS[cmd] ?? null);
  });

  it("deleteClips counts the ids asked for, not the ones deleted", async () => {
    const core = installFakeCore({ delete_clips: () => ({ deleted: 0, failed: 3 }) });
    expect(await bridge.deleteClips(["a", "b", "c"])).toEqual({ deleted: 0, failed: 3 });
    expect(core.tracked()).toEqual([{ event: "feature_used", props: { feature: "bulk_delete", count: 3 } }]);
  });

  it.each(["deleteClips", "exportTradesCsv", "deleteSession", "generateRetroClip", "dropMarker", "setTradeNotes", "addMomentTag"])(
    "a failed %s records nothing and rejects with the core's text",
    async (name) => {
      const core = installFakeCore();
      for (const [, cmd] of OPERATIONS) {
        core.on(cmd, () => {
          throw "disk full";
        });
      }
      const args = name === "deleteClips" ? [["a"]] : ["x", "y", "z"];
      await expect(op(name)(...args)).rejects.toBe("disk full");
      expect(core.tracked()).toEqual([]);
    },
  );
});

describe("track", () => {
  it("sends props null when none are given, and the props when they are", () => {
    const core = installFakeCore();
    expect(bridge.track("review_closed")).toBeUndefined();
    bridge.track("review_nav", { direction: "next", via: "button" });
    expect(core.tracked()).toEqual([
      { event: "review_closed", props: null },
      { event: "review_nav", props: { direction: "next", via: "button" } },
    ]);
  });

  it("returns before the core answers", () => {
    const answer = deferred();
    const core = installFakeCore({ track_event: () => answer.promise });
    const result = bridge.track("x");
    expect(result).toBeUndefined();
    expect(core.calls).toHaveLength(1);
  });

  it("a failing track_event writes nothing and rejects nothing", async () => {
    const spies = (["error", "warn", "log", "info", "debug"] as const).map((m) => vi.spyOn(console, m));
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      installFakeCore({
        track_event: () => {
          throw "telemetry is down";
        },
      });
      bridge.track("x", { a: 1 });
      await flush(10);
      await new Promise((r) => setTimeout(r, 0));
      for (const spy of spies) expect(spy).not.toHaveBeenCalled();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});
