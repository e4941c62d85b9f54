// Fills through the real local HTTP API while recording: open positions read "Live now" or
// "stale?" and "Flatten" clears one; a round trip becomes a trade row, "Processing…" until the
// cutter made its clips, then openable, and its review plays every feed with IN at the entry.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fillPoster, sleep, until, walk } from "./walk.mjs";

// The core's answer to the last call of `cmd` the page sent.
function lastAnswer(w, cmd) {
  const call = w.calls(cmd).at(-1);
  if (!call) return undefined;
  return w.received.findLast((f) => f.id === call.id && "result" in f)?.result;
}

const iso = (ms) => new Date(ms).toISOString();
const ms = (text) => Date.parse(text.replace(/\.(\d{3})\d*/, ".$1"));

await walk("fills", async (w) => {
  const page = w.page;
  const post = await fillPoster(w);

  await w.startRecording();
  const recStart = Date.now();
  await w.tab("Library");

  // A round trip inside the recorded span, closed now: its clips wait for the lead-out.
  await sleep(Math.max(0, recStart + 3000 - Date.now()));
  const entry = recStart + 1000;
  const exit = Date.now();
  const codes = [];
  codes.push(await post({ fill_id: "nq-open", instrument: "MNQ 03-25", account: "SIM-1", side: "buy", size: 1, price: 18000.25, timestamp: iso(entry) }));
  codes.push(await post({ fill_id: "nq-close", instrument: "MNQ 03-25", account: "SIM-1", side: "sell", size: 1, price: 18002.5, timestamp: iso(exit) }));
  w.check(codes.every((c) => c === 202), `two fills of a round trip taken (${codes.join(", ")})`);
  const row = page.locator("tr.lib-row:not(.lib-row--live)", { hasText: "MNQ" });
  await until("the trade row", async () => (await row.count()) === 1, 10000);
  w.check((await row.innerText()).includes("Processing…"), "the trade's row reads \"Processing…\" while its clips wait");

  // Two open positions: one just now, one open for 601 s.
  const opened = [
    { fill_id: "es-open", instrument: "ES 03-25", account: "SIM-1", side: "sell", size: 2, price: 5000, timestamp: iso(Date.now() - 1000) },
    { fill_id: "cl-open", instrument: "CL 04-25", account: "SIM-1", side: "buy", size: 1, price: 70.5, timestamp: iso(Date.now() - 601_000) },
  ];
  codes.length = 0;
  for (const f of opened) codes.push(await post(f));
  w.check(codes.every((c) => c === 202), `the local API takes the fills (${codes.join(", ")})`);
  const live = page.locator("tr.lib-row--live");
  await until("two open-position rows", async () => (await live.count()) === 2, 10000);
  const es = live.filter({ hasText: "ES" });
  const cl = live.filter({ hasText: "CL" });
  w.check((await es.innerText()).includes("Live now"), "a fresh open fill: an open-position row \"Live now\"");
  await until("stale?", async () => (await cl.innerText()).includes("stale?"), 500).catch(async () => {
    for (let i = 0; i < 3; i++) {
      await sleep(1000);
      console.log(`note: ${await cl.getAttribute("aria-label")}`);
    }
  });
  w.check((await cl.innerText()).includes("stale?") && /^Possibly stale CL long position/.test((await cl.getAttribute("aria-label")) ?? ""),
    `open 601 s: "stale?" and "${await cl.getAttribute("aria-label")}" (posted ${opened[1].timestamp}, listed ${JSON.stringify(lastAnswer(w, "list_open_positions"))}, page now ${await page.evaluate(() => new Date().toISOString())})`);

  // Flatten asks first; confirmed, the position is gone from the core's list.
  await cl.getByRole("button", { name: "Flatten CL position" }).click();
  const ask = page.getByRole("dialog");
  await ask.waitFor({ timeout: 5000 });
  w.check((await ask.innerText()).includes("Force CL flat?"), "\"Flatten\" confirms first: \"Force CL flat?\"");
  w.check(w.calls("flatten_position").length === 0, "nothing sent before the confirmation");
  await ask.getByRole("button", { name: "Flatten" }).click();
  await until("one open-position row", async () => (await live.count()) === 1, 10000).catch(() => null);
  const call = w.calls("flatten_position")[0];
  w.check(JSON.stringify(call?.args) === '{"instrument":"CL 04-25","account":"SIM-1"}', `flatten_position ${JSON.stringify(call?.args)}`);
  await until("list_open_positions read again", () => {
    const a = lastAnswer(w, "list_open_positions");
    return a && a.length === 1 ? a : null;
  }, 6000).catch(() => null);
  const positions = lastAnswer(w, "list_open_positions") ?? [];
  w.check(positions.length === 1 && positions[0].instrument === "ES 03-25", `list_open_positions holds ES only (${positions.map((p) => p.instrument).join(", ")})`);
  w.check((await live.count()) === 1, "and the CL row is gone");

  // Openable once the cutter is done, at a 4 s refresh or on "clip-added".
  await until("the trade row openable", async () => ((await row.getAttribute("class")) ?? "").includes("lib-row--open"), 45000);
  const trade = w.sql("SELECT id, entry_ts, exit_ts, clip_status, pnl_points FROM trades WHERE instrument = 'MNQ 03-25'");
  w.check(trade.length === 1 && trade[0][3] === "ready" && Number(trade[0][4]) === 2.25, `one trade in the journal: ${JSON.stringify(trade)}`);
  const clips = w.sql(`SELECT source_id, path, coalesce(footage_start_ts, start_ts) FROM clips WHERE trade_id = '${trade[0][0]}' ORDER BY source_id`);
  w.check(clips.length === 2 && clips.every((c) => existsSync(c[1])), `the cutter made a clip per monitor: ${clips.map((c) => c[0]).join(", ")}`);
  await w.stopRecording();

  // The review plays every feed; IN sits at the entry in clip time, whose origin is the earliest
  // footage start (the footage starts a second before it: the recording had only just begun). Each
  // source cuts at its own segment starts, so a loaded machine can start one feed seconds later.
  await row.click();
  const media = () => page.evaluate(() => [...document.querySelectorAll("video")].map((v) => ({ t: v.currentTime, ready: v.readyState, paused: v.paused, error: v.error?.code ?? null })));
  const loaded = await until("the feeds ready", async () => { const m = await media(); return m.length === 2 && m.every((x) => x.ready >= 2) ? m : null; }, 20000).catch(() => null);
  w.check(loaded !== null, `both feeds load (${JSON.stringify(await media())})`);
  const inMark = page.locator(".deck-lane .deck-mark--in");
  await until("the IN mark", async () => ((await inMark.getAttribute("title")) ?? "").startsWith("IN — "), 10000).catch(() => null);
  const title = (await inMark.getAttribute("title")) ?? "";
  const [m, s] = title.replace("IN — ", "").split(":").map(Number);
  const starts = clips.map((c) => ms(c[2]));
  const clipStart = Math.min(...starts);
  const want = (ms(trade[0][1]) - clipStart) / 1000;
  w.check(Math.abs(m * 60 + s - want) <= 1, `"${title}" at the entry (${want.toFixed(1)} s into the clip)`);
  await page.locator("body").click({ position: { x: 5, y: 990 } });
  await page.keyboard.press("Space");
  await until("playing", async () => (await media()).every((x) => !x.paused), 8000).catch(() => null);
  const t1 = await media();
  // A feed whose footage starts later stands at its first frame until the clock reaches it.
  const later = (Math.max(...starts) - clipStart) / 1000;
  await sleep(1500);
  const moved = (m) => m.every((x, i) => x.t > t1[i].t + 0.5 && x.error === null);
  const t2 = await until("every feed moving", async () => { const m = await media(); return moved(m) ? m : null; }, later * 1000 + 3000).catch(() => media());
  w.check(moved(t2), `every feed plays (${t1.map((x) => x.t.toFixed(2))} → ${t2.map((x) => x.t.toFixed(2))}, footage ${later.toFixed(1)} s apart)`);
  await w.shot("walk-fills-review.png");
});
