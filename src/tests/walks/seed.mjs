// Seeds a walk's journal as the recorder and the round-trip engine would have left it: trades
// with their clip states, notes, tags and clips, and clip files made by the recorder's encode
// path and the clip cutter (velto-seed).
import { execFile, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const q = (v) => (v === null || v === undefined ? "NULL" : typeof v === "number" ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

// "2025-03-10T14:31:02.000000000+00:00", as the core writes instants.
export const instant = (ms) => new Date(ms).toISOString().replace(/\.(\d{3})Z$/, ".$1000000+00:00");

export function insertTrades(w, trades) {
  const rows = trades.map((t) =>
    `INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, pnl_points, pnl_estimated, note, clip_status, watched_at) VALUES (${[
      t.id, t.kind ?? "trade", t.instrument, t.account, t.direction, instant(t.entry), instant(t.exit), t.size ?? 1, t.pnl, 0,
      t.note ?? null, t.status ?? "ready", t.watched === false ? null : instant(t.exit + 60000),
    ].map(q).join(", ")});`);
  w.sql(`BEGIN; ${rows.join(" ")} COMMIT;`);
}

export function insertTag(w, { id, name, color }) {
  w.sql(`INSERT INTO tags (id, name, color, sort_order, created_at) VALUES (${q(id)}, ${q(name)}, ${q(color)}, 0, ${q(instant(Date.UTC(2025, 0, 1)))});`);
}

export function linkTag(w, tradeId, tagId) {
  w.sql(`INSERT INTO trade_tags (trade_id, tag_id) VALUES (${q(tradeId)}, ${q(tagId)});`);
}

// The seed tool (velto-seed, beside the program): clip files as the recorder and the clip job
// make them. VELTO_SEED names it; else it is looked for beside the program a walk runs.
function seedTool() {
  const beside = process.argv[2] ? join(dirname(process.argv[2]), "velto-seed") : "";
  const tool = process.env.VELTO_SEED || beside;
  if (!tool || !existsSync(tool)) throw new Error(`no velto-seed (VELTO_SEED or beside ${process.argv[2]})`);
  return tool;
}

// What velto-seed is asked for one file. Options: `secs` long (10), `size` "WxH" (640x360), `rate`
// (30), `footage` (where the footage starts on the trade's clock, in seconds: the frame counter
// shows frames of that clock), `color` (the picture's background, "RRGGBB"), `sound` (the desktop
// tone muxed in, as a trade recorded with sound has it; on unless false), `soundOnly` (a sound
// clip, .m4a), `segment` (one footage segment as the recorder writes it, not a cut clip), `layout`
// ("movie-last": a clip with sound as earlier versions wrote it).
function seedEntry(path, { secs = 10, size = "640x360", rate = 30, footage = 0, color, sound = true, soundOnly = false, segment = false, layout } = {}) {
  const [width, height] = size.split("x").map(Number);
  return { path, seconds: secs, width, height, rate, footage, color, sound: sound && !segment, sound_only: soundOnly, segment, layout };
}

// A real clip file: `secs` of the test X client's moving picture (a bar and the frame counter,
// 16 squares along the top-left edge) encoded by the recorder and cut by the clipper, with the
// desktop tone; or a sound clip alone (`soundOnly`). Returns its path.
export function makeClip(path, options = {}) {
  execFileSync(seedTool(), ["-"], { input: JSON.stringify({ clips: [seedEntry(path, options)] }), stdio: ["pipe", "ignore", "pipe"] });
  return path;
}

// The same for several files, made at once by one run of the seed tool; each entry is
// [path, options]. Resolves to their paths.
export function makeClips(list) {
  const input = JSON.stringify({ clips: list.map(([path, options]) => seedEntry(path, options)) });
  return new Promise((ok, fail) => {
    const child = execFile(seedTool(), ["-"], (e, _out, err) => (e ? fail(new Error(`velto-seed failed: ${err || e.message}`)) : ok(list.map(([path]) => path))));
    child.stdin.end(input);
  });
}

export function insertClip(w, { tradeId, sourceId, path, start, end, label, kind = "monitor", footageStart = null }) {
  w.sql(`INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind, source_label, footage_start_ts) VALUES (${[
    tradeId, sourceId, path, instant(start), instant(end), label, kind, label, footageStart === null ? null : instant(footageStart),
  ].map(q).join(", ")});`);
}

// A journal of some size, as a few weeks of trading leave it: 60 round trips over MNQ, ES and CL
// on two accounts across ten New York sessions, two tags, notes, a tagged moment, the clip states
// a recorder leaves ("pending", "no_footage", "failed"), unwatched trades, and one trade whose id
// holds a "/", with real clip files from two sources. Only data: what a view shows of it is for
// the caller to work out from these rows.
export function libraryJournal() {
  const roots = [["MNQ 03-25", 2.5], ["ES 03-25", 0.5], ["CL 04-25", 0.2]];
  // 10-14 and 17-21 March 2025, New York summer time (UTC−4).
  const sessions = [10, 11, 12, 13, 14, 17, 18, 19, 20, 21];
  const trades = [];
  for (let i = 0; i < 60; i++) {
    const [instrument, step] = roots[i % 3];
    const minute = 31 + ((i * 11) % 20);
    const entry = Date.UTC(2025, 2, sessions[Math.floor(i / 6)], 9 + (i % 6) + 4, minute, (i * 7) % 60);
    const ticks = ((i * 37) % 23) - 9;
    trades.push({
      id: `rt-${String(i + 1).padStart(3, "0")}`,
      instrument,
      account: i % 2 === 0 ? "ACC-1" : "ACC-2",
      direction: (i * 7) % 5 < 3 ? "long" : "short",
      entry,
      exit: entry + (60 + ((i * 53) % 900)) * 1000,
      size: 1 + (i % 4),
      // Whole ticks, as prices move; scratches where the formula gives 0.
      pnl: Math.round(ticks * step * 100) / 100,
      watched: i % 10 !== 7,
    });
  }
  const at = (n) => trades[n - 1];
  // The latest session holds what the list shows without scrolling.
  at(60).status = "pending";
  at(60).watched = false;
  at(58).status = "no_footage";
  at(56).status = "failed";
  at(57).note = "faded the open";
  at(55).note = "didn't wait for the retest";
  at(54).id = "ACC-2/rt-054";
  at(12).note = "sized up too early";
  const moment = {
    id: "tag-1742565600000-seeded", kind: "tagged_moment", instrument: "TAG", account: "TAG", direction: "long",
    entry: Date.UTC(2025, 2, 21, 14, 0), exit: Date.UTC(2025, 2, 21, 14, 0, 30), pnl: 0, note: "level break",
  };
  const tags = [
    { id: "tag-aplus", name: "A+", color: "emerald" },
    { id: "tag-fomo", name: "FOMO", color: "rose" },
  ];
  const links = [
    ...[3, 9, 21, 33, 45, 54, 57].map((n) => [at(n).id, "tag-aplus"]),
    ...[12, 26, 55].map((n) => [at(n).id, "tag-fomo"]),
  ];
  const slash = at(54);
  const clips = [
    { tradeId: slash.id, sourceId: "monitor-1", file: "monitor-1.mp4", label: "MON-A", kind: "monitor" },
    { tradeId: slash.id, sourceId: "audio-desktop", file: "desktop.m4a", label: "Desktop audio", kind: "audio" },
    { tradeId: at(59).id, sourceId: "monitor-1", file: "monitor-1.mp4", label: "MON-A", kind: "monitor" },
  ];
  return { trades: [...trades, moment], tags, links, clips };
}

// The clip folder of a trade as the clipper names it: no separators from the id.
const clipFolder = (t) => `${new Date(t.entry).toISOString().slice(0, 10)}/${t.instrument.split(" ")[0]}/${t.id.replace(/[^A-Za-z0-9+._-]/g, "-")}`;

// Writes `journal` into the journal of `w` (a walk, or `journalAt` of a data folder) and its
// clip files under the data folder's clips.
export async function seedJournal(w, journal) {
  insertTrades(w, journal.trades);
  for (const tag of journal.tags) insertTag(w, tag);
  for (const [tradeId, tagId] of journal.links) linkTag(w, tradeId, tagId);
  const byId = new Map(journal.trades.map((t) => [t.id, t]));
  const files = await makeClips(journal.clips.map((c) => {
    const t = byId.get(c.tradeId);
    return [join(w.data, "clips", clipFolder(t), c.file), { secs: 4, soundOnly: c.kind === "audio" }];
  }));
  journal.clips.forEach((c, i) => {
    const t = byId.get(c.tradeId);
    insertClip(w, { tradeId: t.id, sourceId: c.sourceId, path: files[i], start: t.entry, end: t.exit, label: c.label, kind: c.kind, footageStart: t.entry });
  });
}

// The journal of a data folder, for seeding from outside a walk.
export function journalAt(data) {
  return {
    data,
    sql(query) {
      return execFileSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(data, "app.db"), query], { encoding: "utf8" });
    },
  };
}

// The frame counter of the seed's clips, as the test X client draws it: 16 squares of 16 x 16 px
// along the top-left edge, lowest bit first, white for 1. In a clip made with `footage` it counts
// the frames of the trade's clock, so feeds of one moment show one number.
export const STRIP = { blocks: 16, width: 16, height: 16, top: 0 };

//   node seed.mjs library DATA_DIR
// seeds the journal above into the data folder of a running program (which made the tables).
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [scenario, data] = process.argv.slice(2);
  if (scenario !== "library" || !data) {
    console.error("usage: node seed.mjs library DATA_DIR");
    process.exit(2);
  }
  await seedJournal(journalAt(data), libraryJournal());
  console.log("seeded");
}
