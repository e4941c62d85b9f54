// The Library against the real core on a seeded journal: the empty state, the stats strip, the
// rows' clip states and notes, sorting, opening a trade by keyboard, tags made from a row's
// picker, deleting (one refused), the CSV export through the dialog hook, the Summary toggle,
// at the window's smallest size the tag menu of the last row, long and emoji tag names, the focus
// after a tag made in the picker and glyphs in both engines, and a journal held by another writer.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { insertClip, insertTag, insertTrades, linkTag, makeClip } from "./seed.mjs";
import { missingGlyphs, until, walk } from "./walk.mjs";

const day = (d, h, m) => Date.UTC(2025, 2, d, h + 4, m); // New York summer time (UTC−4) from 9 March
const trades = [
  { id: "t01", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: day(10, 9, 31), exit: day(10, 9, 36), pnl: 10 },
  { id: "t02", instrument: "MNQ 03-25", account: "ACC-1", direction: "short", entry: day(10, 10, 0), exit: day(10, 10, 4), pnl: -5, note: "chased the break" },
  { id: "t03", instrument: "MNQ 03-25", account: "ACC-2", direction: "long", entry: day(11, 9, 45), exit: day(11, 9, 50), pnl: 0 },
  { id: "t04", instrument: "ES 03-25", account: "ACC-1", direction: "long", entry: day(11, 11, 0), exit: day(11, 11, 20), pnl: 2.5, watched: false },
  { id: "t05", instrument: "ES 03-25", account: "ACC-2", direction: "short", entry: day(12, 9, 35), exit: day(12, 9, 40), pnl: -1.25, status: "pending" },
  { id: "t06", instrument: "ES 03-25", account: "ACC-2", direction: "long", entry: day(12, 13, 0), exit: day(12, 13, 30), pnl: 3, status: "no_footage" },
  { id: "t07", instrument: "CL 04-25", account: "ACC-1", direction: "short", entry: day(13, 10, 0), exit: day(13, 10, 2), pnl: -0.4, status: "failed" },
  { id: "t/08", instrument: "CL 04-25", account: "ACC-2", direction: "long", entry: day(13, 14, 0), exit: day(13, 14, 6), pnl: 0.6 },
  { id: "t09", instrument: "CL 04-25", account: "ACC-1", direction: "long", entry: day(14, 9, 50), exit: day(14, 9, 58), pnl: 1.2 },
];

await walk("library", async (w) => {
  const page = w.page;
  w.check(await w.seesText("No trades yet"), "a fresh journal: \"No trades yet\"");
  w.check(await page.locator(".lib-empty").getByRole("button", { name: /Start recording/ }).count() > 0, "with \"Start recording\"");

  insertTrades(w, trades);
  insertTag(w, { id: "tag-a", name: "A+", color: "emerald" });
  linkTag(w, "t01", "tag-a");
  const clipsDir = join(w.data, "clips");
  const clip = makeClip(join(clipsDir, "t09", "monitor-1.mp4"), { secs: 2 });
  insertClip(w, { tradeId: "t09", sourceId: "monitor-1", path: clip, start: trades[8].entry, end: trades[8].exit, label: "MON-A" });
  await page.reload();
  await until("the rows", async () => (await page.locator("tr.lib-row").count()) === trades.length);

  // Stats: 9 trades, net +10.7, wins 5 of 8 decided (one scratch).
  const stats = await page.locator(".lib-stats").innerText();
  w.check(/Trades\s+9/.test(stats), `the strip counts 9 (${stats.replace(/\s+/g, " ")})`);
  w.check(stats.includes("+10.7"), "net +10.7");
  w.check(stats.includes("63%") && stats.includes("5W · 3L"), "win rate 63%, \"5W · 3L\" (the scratch left out)");

  const body = await page.locator(".lib-table").innerText();
  for (const t of ["Processing…", "No clip", "Failed", "New", '"chased the break"', "A+"])
    w.check(body.includes(t), `a row reads ${t}`);

  // Sorting: a new column starts descending, a second click turns it.
  const pts = page.locator("th", { has: page.getByRole("button", { name: /^Pts/ }) });
  await pts.getByRole("button").click();
  w.check((await pts.getAttribute("aria-sort")) === "descending" && (await pts.innerText()).includes("▼"), "Pts starts descending ▼");
  // The core sorts: the rows change once the list read with the new order is answered.
  const firstRow = () => page.locator("tr.lib-row").first().getAttribute("aria-label");
  const sorted = async () => /MNQ long/.test((await firstRow()) ?? "");
  await until("the rows by Pts", sorted, 5000).catch(() => {});
  const first = await firstRow();
  w.check(/MNQ long/.test(first ?? ""), `the +10 trade first (${first})`);
  await pts.getByRole("button").click();
  w.check((await pts.getAttribute("aria-sort")) === "ascending" && (await pts.innerText()).includes("▲"), "then ascending ▲");
  w.check((await page.locator("th[aria-sort=none]").count()) >= 4, "the other columns read none");

  // "Unwatched only" sends unwatched true, unticked null; "Clear filters" only while one is on.
  const clear = page.getByRole("button", { name: "Clear filters" });
  w.check((await clear.count()) === 0, "no \"Clear filters\" without a filter");
  const unwatched = page.getByLabel("Show unwatched trades only");
  await unwatched.check();
  await until("one unwatched row", async () => (await page.locator("tr.lib-row").count()) === 1);
  w.check(w.calls("list_trades").at(-1)?.args.filter.unwatched === true, "ticked, list_trades carries unwatched true");
  w.check((await clear.count()) === 1, "\"Clear filters\" while it is on");
  await unwatched.uncheck();
  await until("all rows", async () => (await page.locator("tr.lib-row").count()) === trades.length);
  const last = w.calls("list_trades").at(-1)?.args.filter;
  w.check(last !== undefined && "unwatched" in last && last.unwatched === null, `unticked, unwatched null (${JSON.stringify(last?.unwatched)})`);

  // Tab to an openable row, Enter opens the trade.
  const ready = page.locator("tr.lib-row--open", { hasText: "CL" }).first();
  await ready.focus();
  await page.keyboard.press("Enter");
  w.check(await w.seesText("← Library"), "Enter on a ready row opens its review");
  await page.getByRole("button", { name: /Library/ }).first().click();
  await until("back in the list", async () => (await page.locator("tr.lib-row").count()) === trades.length);

  // Tags from a row's picker.
  const row = page.locator("tr.lib-row", { hasText: "chased the break" });
  await row.getByRole("button", { name: "Edit tags" }).click();
  await page.getByRole("button", { name: "+ New tag" }).click();
  const creates = () => w.calls("create_tag").length;
  await page.getByLabel("Tag name").fill("a+");
  await page.getByRole("button", { name: "Create tag" }).click();
  w.check(await w.seesText("A tag with that name already exists", 3000), "\"a+\" beside \"A+\": \"A tag with that name already exists\"");
  w.check(creates() === 0, "and no create_tag frame");
  await page.getByLabel("Tag name").fill("Breakout");
  await page.getByRole("button", { name: "Custom…" }).click();
  await page.getByLabel("Custom color").fill("#abcd");
  await page.getByRole("button", { name: "Create tag" }).click();
  w.check(await w.seesText("Invalid color — use #rgb or #rrggbb", 3000), "\"#abcd\": \"Invalid color — use #rgb or #rrggbb\"");
  await page.getByLabel("Custom color").fill("#ABC");
  await page.getByRole("button", { name: "Create tag" }).click();
  await until("create_tag", () => creates() === 1, 5000);
  await until("the tag linked", () => w.sql("SELECT 1 FROM trade_tags tt JOIN tags t ON t.id = tt.tag_id WHERE tt.trade_id = 't02' AND t.name = 'Breakout'").length === 1, 5000);
  w.check(w.sql("SELECT color FROM tags WHERE name = 'Breakout'")[0]?.[0] === "#ABC", "the tag is stored with #ABC and linked to the row");
  await page.keyboard.press("Escape");
  await page.reload();
  await until("the rows", async () => (await page.locator("tr.lib-row").count()) === trades.length);
  w.check((await page.locator("tr.lib-row", { hasText: "chased the break" }).innerText()).includes("Breakout"), "the tag is on the row after a reload");

  // Deleting three, one of them refused by the core.
  const select = async (text) => page.locator("tr.lib-row", { hasText: text }).getByRole("checkbox").check();
  await page.locator("tr.lib-row", { hasText: "No clip" }).getByRole("button", { name: /^Delete / }).click();
  w.check(await page.locator(".lib-selbar").isVisible(), "the trash only starts a selection");
  w.check(w.calls("delete_clips").length === 0, "and deletes nothing yet");
  await select("Failed");
  // The "/" trade: CL long at 14:00.
  await page.locator('tr.lib-row[aria-label*="CL long trade at 02:00:00 PM"]').getByRole("checkbox").check();
  await page.getByRole("button", { name: "Delete selected trades" }).click();
  await page.getByRole("button", { name: "Delete 3" }).click();
  w.check(await w.seesText("Deleted 2 — 1 failed"), "\"Deleted 2 — 1 failed\"");
  const left = w.sql("SELECT id FROM trades ORDER BY id").map((r) => r[0]);
  w.check(JSON.stringify(left) === JSON.stringify(["t/08", "t01", "t02", "t03", "t04", "t05", "t09"]), `the journal keeps the refused one (${left.join(", ")})`);
  await until("re-read", async () => (await page.locator("tr.lib-row").count()) === 7);

  w.check(existsSync(join(clipsDir, "t09")), "t09's clip folder is there before");
  await page.locator('tr.lib-row[aria-label*="CL long trade at 09:50:00 AM"]').getByRole("button", { name: /^Delete / }).click();
  await page.getByRole("button", { name: "Delete selected trades" }).click();
  await page.getByRole("button", { name: "Delete 1" }).click();
  w.check(await w.seesText("1 trade deleted"), "\"1 trade deleted\"");
  w.check(!existsSync(join(clipsDir, "t09")), "and its clip folder is gone from disk");
  w.check(w.sql("SELECT count(*) FROM clips WHERE trade_id = 't09'")[0][0] === "0", "its clip rows too");

  // Export through the dialog hook.
  const answers = join(w.tmp, "dialog-answers");
  const csv = join(w.tmp, "out.csv");
  writeFileSync(answers, `${csv}\n`);
  // The name carries the page's local date (its time zone, not the walk's), read on both sides
  // of the click in case midnight passes between them.
  const pageDate = () =>
    page.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    });
  const dayBefore = await pageDate();
  await page.getByRole("button", { name: "Export CSV" }).click();
  w.check(await w.seesText("Exported 6 trades"), "\"Exported 6 trades\"");
  const dayAfter = await pageDate();
  const asked = readFileSync(`${answers}.log`, "utf8");
  const named = [dayBefore, dayAfter].some((d) => asked.includes(`velto-trades-${d}.csv`));
  w.check(named && asked.includes('"CSV"'), `the dialog asks velto-trades-${dayAfter}.csv with "CSV": ${asked.trim()}`);
  const lines = readFileSync(csv, "utf8").trim().split(/\r?\n/);
  w.check(lines.length === 7 && /instrument/i.test(lines[0]), `the file holds the header and 6 rows (${lines[0]})`);

  // Summary with the keyboard, and back.
  const modeButton = page.locator('[title="Summary (Ctrl+Shift+S)"], [title="Trades (Ctrl+Shift+S)"]');
  w.check((await modeButton.count()) >= 1, "the mode toggle carries its shortcut in the title");
  await page.locator("body").click({ position: { x: 5, y: 500 } });
  await page.keyboard.press("Control+Shift+S");
  await until("summary", async () => (await page.locator("tr.lib-row").count()) === 0, 5000);
  w.check(true, "Ctrl+Shift+S shows the Summary");
  await w.shot("walk-library-summary.png");
  await page.keyboard.press("Control+Shift+S");
  await until("trades again", async () => (await page.locator("tr.lib-row").count()) === 6, 5000);

  // At the window's smallest size, 1200 x 760, with a tag name of the longest allowed and one
  // with an emoji, on the last row.
  const longName = "OpeningRangeBreakoutWithSecondRetestOkay";
  insertTag(w, { id: "tag-long", name: longName, color: "sky" });
  insertTag(w, { id: "tag-emoji", name: "🚀 Momentum", color: "violet" });
  const lastId = w.sql("SELECT id FROM trades ORDER BY entry_ts LIMIT 1")[0][0];
  linkTag(w, lastId, "tag-emoji");
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.reload();
  await until("the rows", async () => (await page.locator("tr.lib-row").count()) === 6);
  const tops = await page.locator(".lib-filters > *").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
  w.check(Math.max(...tops) - Math.min(...tops) <= 4, `the filter bar keeps one line with a ${longName.length}-character tag (tops ${tops.join(", ")})`);
  const lastRow = page.locator("tr.lib-row").last();
  await lastRow.getByRole("button", { name: "Edit tags" }).click();
  const menu = page.getByRole("listbox", { name: "Tags" });
  await menu.waitFor();
  // Each option is where a click lands on it: inside the window and not cut off by the table.
  const reachable = () => menu.getByRole("option").evaluateAll((os) => os.map((o) => {
    const r = o.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.top >= 0 && r.bottom <= innerHeight && !!hit && o.contains(hit);
  }));
  const seen = await reachable();
  w.check(seen.length === 4 && seen.every(Boolean), `the last row's tag menu shows all its options (${seen.join(", ")})`);
  const box = await menu.boundingBox();
  w.check(box && box.y >= 0 && box.y + box.height <= 760, `inside the window (${JSON.stringify(box)})`);
  await menu.getByRole("option", { name: longName, exact: true }).click();
  const check = await menu.getByRole("option", { name: `${longName} (selected)` }).evaluate((o) => {
    const m = o.closest("[role=listbox]").getBoundingClientRect();
    const c = o.querySelector(".tag-picker-check").getBoundingClientRect();
    return { inside: c.left >= m.left && c.right <= m.right, c: [c.left, c.right], m: [m.left, m.right] };
  });
  w.check(check.inside, `the long name's ✓ stays inside its menu (${JSON.stringify(check)})`);
  await page.getByRole("button", { name: "+ New tag" }).click();
  await page.getByLabel("Tag name").fill("Retest");
  await page.getByRole("button", { name: "Create tag" }).click();
  await page.getByRole("dialog", { name: "Create tag" }).waitFor({ state: "detached", timeout: 5000 });
  const focused = await page.evaluate(() => !!document.activeElement?.closest(".tag-picker"));
  w.check(focused, `after "Create tag" the focus stays in the picker (${await page.evaluate(() => document.activeElement?.tagName)})`);
  await page.keyboard.press("Escape");
  const closed = await menu.waitFor({ state: "detached", timeout: 2000 }).then(() => true, () => false);
  w.check(closed, "and Escape closes it");
  if (!closed) await page.getByRole("button", { name: "Done" }).click();
  w.check((await page.locator(".lib-table").innerText()).includes("🚀 Momentum"), "the emoji tag is on its row");
  const boxes = await page.evaluate(missingGlyphs);
  w.check(boxes.length === 0, `Trades: no character drawn as a missing-glyph box (${boxes.join(" ")})`);
  await w.shot("walk-library-1200.png");
  await page.getByRole("tab", { name: "Summary" }).click();
  await page.locator(".lib-info").waitFor();
  const inSummary = await page.evaluate(missingGlyphs);
  w.check(inSummary.length === 0, `Summary: none either (${inSummary.join(" ")})`);
  await page.getByRole("tab", { name: "Trades" }).click();
  // The program's own window (WebKitGTK) on its own Library, once its refresh lists the tags.
  const own = async (script) => {
    const answer = await w.inOwnWindow(script, 30000);
    return answer.startsWith("ok ") ? JSON.parse(answer.slice(3)) : answer;
  };
  await until("the own window's rows", async () => (await own(`([...document.querySelectorAll("button")].find((b) => b.textContent === "Got it")?.click(), document.body.innerText.includes("🚀 Momentum"))`)) === true, 30000);
  const ownBoxes = await own(`(${missingGlyphs})()`);
  w.check(Array.isArray(ownBoxes) && ownBoxes.length === 0, `the own window's Library: none either (${JSON.stringify(ownBoxes)})`);
  await page.setViewportSize({ width: 1600, height: 1000 });

  // The journal held by another writer. The core answers a page's calls one at a time, so every
  // read the page has in line when the journal is taken waits out the core's 5 s busy timeout
  // ahead of the new page's first load: the page is left only once all it sent is answered (and
  // from then on sends nothing), and opened again once the lock is held. A read done before the
  // lock loads fine, and a later refresh that fails keeps what is shown.
  for (;;) {
    await w.allAnswered(15000);
    await page.goto("about:blank");
    if (w.unanswered() === 0) break;
    // A refresh went out as the page left. The core answers in order, so once a new page's
    // calls are answered, those are done too.
    w.inFlight.clear();
    await page.goto(`${w.origin}/`);
    await until("the rows", async () => (await page.locator("tr.lib-row").count()) === 6);
  }
  const holder = spawn("/usr/bin/sqlite3", ["-cmd", ".timeout 10000", join(w.data, "app.db")], { stdio: ["pipe", "pipe", "ignore"] });
  let held = "";
  holder.stdout.on("data", (c) => (held += String(c)));
  holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await until("the journal held", () => held.includes("held"), 15000);
  await page.goto(`${w.origin}/`);
  // The load fails after two turns at the journal, the page's first calls get_settings and
  // list_trades, each the busy timeout long. The journal's lock serves in order, so each waits
  // for one turn of every other caller in line: the program's own window (its page reads the same
  // lists) and the watchdog's settings read each time, this page's two calls of the async pool
  // (sidecar status, setup candidates) once, as they end at their first failed read. At most
  // eight turns of 5 s, and the page's start.
  w.check(await w.seesText("Couldn't load your trades", 45000), "a held journal: \"Couldn't load your trades\"");
  // The strip above the box shows no figures: zeros would read as an empty journal.
  const strip = (await page.locator(".lib-stats").innerText()).replace(/\s+/g, " ");
  w.check(!/\d/.test(strip), `a held journal: the stats strip shows no figures (${strip})`);
  holder.stdin.end("ROLLBACK;\n");
  await new Promise((r) => holder.once("exit", r));
  // "Retry" at once, unless the 4 s refresh recovered first.
  await page.getByRole("button", { name: "Retry" }).click({ timeout: 2000 }).catch(() => {});
  await until("recovered", async () => (await page.locator("tr.lib-row").count()) === 6, 15000);
  w.check(true, "\"Retry\" recovers after release");
  await w.shot("walk-library-trades.png");

  // The columns stay put while the list scrolls. The table draws the rows in view and a margin,
  // so the first and the last rows drawn differ: long notes and account names in one half of the
  // journal, short ones in the other, whichever column the list is sorted by.
  const start = Date.parse("2025-02-03T14:00:00Z");
  insertTrades(w, Array.from({ length: 120 }, (_, i) => ({
    id: `s${String(i).padStart(3, "0")}`, instrument: "MNQ 03-25", direction: "long", size: 1,
    account: i < 60 ? "APEX-EVALUATION-ACCOUNT-0001234567" : "A1", pnl: i,
    note: i < 60 ? "waited for the second retest of the opening range before adding" : null,
    entry: start + i * 120000, exit: start + i * 120000 + 60000,
  })));
  await page.reload();
  const table = page.locator("table.lib-table");
  await until("the longer list", async () => Number(await table.getAttribute("aria-rowcount")) === 127, 15000);
  const lefts = () => page.locator("table.lib-table thead th").evaluateAll((ths) => ths.map((th) => Math.round(th.getBoundingClientRect().left)));
  const scrollTo = (where) => page.locator(".lib-table-wrap").evaluate((el, to) => {
    el.scrollTop = to === "end" ? el.scrollHeight : 0;
  }, where);
  const atTop = await lefts();
  await scrollTo("end");
  await until("the last rows drawn", async () => (await page.locator("tr.lib-row").last().innerText()).length > 0 &&
    (await page.locator("tr[aria-rowindex='127']").count()) === 1, 5000);
  await page.waitForTimeout(200);
  const atEnd = await lefts();
  await scrollTo("top");
  await until("the first rows drawn", async () => (await page.locator("tr[aria-rowindex='2']").count()) === 1, 5000);
  w.check(atTop.length >= 6 && atTop.every((x, i) => Math.abs(x - atEnd[i]) <= 1),
    `the columns keep their places scrolled to the end (${atTop.join(",")} / ${atEnd.join(",")})`);
}, { env: (tmp) => ({ VELTO_TEST_DIALOG_ANSWERS: join(tmp, "dialog-answers") }), ownWindow: true });
