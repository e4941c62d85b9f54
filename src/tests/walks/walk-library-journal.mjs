// The Library against the real core on a journal of some size (60 round trips over three
// symbols and two accounts, a tagged moment, every clip state, notes, tags, an id with a "/"):
// the stats strip against figures worked out here from the seeded rows, the sort headers, the
// rows' marks, opening a ready row by keyboard, the "/" trade's review with its clips, and the
// CSV export of the whole journal.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { libraryJournal, seedJournal } from "./seed.mjs";
import { until, walk } from "./walk.mjs";

const journal = libraryJournal();
const rows = journal.trades;
// Every listed row counts, the tagged moment too; scratches are neither wins nor losses. Summed
// in cents, so the order of the sum cannot move the tenth shown.
const cents = rows.reduce((sum, t) => sum + Math.round(t.pnl * 100), 0);
const wins = rows.filter((t) => t.pnl > 0).length;
const losses = rows.filter((t) => t.pnl < 0).length;
const net = `${cents > 0 ? "+" : cents < 0 ? "\u2212" : ""}${(Math.abs(cents) / 100).toFixed(1)}`;
const rate = Math.round((wins / (wins + losses)) * 100);

const timeOfDay = new Intl.DateTimeFormat("en-US", { timeZone: "America/New_York", hour: "2-digit", minute: "2-digit", second: "2-digit" });
const root = (t) => t.instrument.split(" ")[0];
const openLabel = (t) => `Open ${root(t)} ${t.direction} trade at ${timeOfDay.format(new Date(t.entry))}`;
const statusLabel = { pending: "Processing…", no_footage: "No clip", failed: "Failed" };
const rowLabel = (t) =>
  (t.status ?? "ready") === "ready" ? openLabel(t) : `${root(t)} ${t.direction} trade at ${timeOfDay.format(new Date(t.entry))} — ${statusLabel[t.status]}`;
const newestFirst = [...rows].sort((a, b) => b.entry - a.entry);
const byPoints = [...rows].sort((a, b) => b.pnl - a.pnl);

await walk("library-journal", async (w) => {
  const page = w.page;
  await seedJournal(w, journal);
  await page.reload();
  const table = page.locator("table.lib-table");
  // The table is windowed: its row count, not the drawn rows, says all are listed.
  await until("the journal listed", async () => (await table.getAttribute("aria-rowcount").catch(() => null)) === String(rows.length + 1));
  w.check(true, `the table lists all ${rows.length} rows (60 round trips and the tagged moment)`);

  const stats = (await page.locator(".lib-stats").innerText()).replace(/\s+/g, " ");
  w.check(new RegExp(`Trades ${rows.length}\\b`).test(stats) && stats.includes("all time"), `the strip counts ${rows.length}, "all time" (${stats})`);
  w.check(stats.includes(`${net}`), `net ${net}`);
  w.check(stats.includes(`${rate}%`) && stats.includes(`${wins}W · ${losses}L`), `win rate ${rate}%, "${wins}W · ${losses}L" (scratches left out)`);

  // The marks of the newest session's rows, drawn without scrolling.
  const body = await table.innerText();
  const notes = rows.filter((t) => t.note && newestFirst.indexOf(t) < 10).map((t) => `"${t.note}"`);
  for (const text of ["Processing…", "No clip", "Failed", "New", ...notes])
    w.check(body.includes(text), `a row reads ${text}`);
  for (const t of rows.filter((r) => statusLabel[r.status]))
    w.check((await page.locator(`tr.lib-row--noclip[aria-label="${rowLabel(t)}"]`).count()) === 1, `the ${t.status} row is not openable: "${rowLabel(t)}"`);
  const moment = page.locator("tr.lib-row", { hasText: "level break" });
  w.check((await moment.locator("td").nth(2).innerText()).trim() === "—", "the tagged moment's account reads —");

  // Sort headers: the current one carries the caret and aria-sort; a new column starts descending.
  const header = (name) => page.locator("th", { has: page.getByRole("button", { name: new RegExp(`^${name}`) }) });
  const sortOf = async (name) => [await header(name).getAttribute("aria-sort"), (await header(name).innerText()).trim()];
  const firstLabel = () => page.locator("tr.lib-row").first().getAttribute("aria-label");
  const [timeSort, timeText] = await sortOf("Time");
  w.check(timeSort === "descending" && timeText.includes("▼"), `Time starts descending ▼ (${timeSort}, ${timeText})`);
  const steps = [
    ["Pts", "descending", "▼", byPoints[0]],
    ["Pts", "ascending", "▲", byPoints.at(-1)],
    ["Size", "descending", "▼", null],
    ["Time", "descending", "▼", newestFirst[0]],
  ];
  for (const [name, dir, caret, first] of steps) {
    await header(name).getByRole("button").click();
    const [sort, text] = await sortOf(name);
    const carets = (await page.locator("thead th").allInnerTexts()).filter((t) => /[▲▼]/.test(t)).length;
    w.check(sort === dir && text.includes(caret) && carets === 1, `${name} reads ${dir} ${caret}, no other header a caret`);
    w.check((await page.locator("th[aria-sort=none]").count()) === 5, "the five other sortable headers read none");
    if (first === null) continue;
    // The core sorts: the rows change once the list read in the new order is answered.
    const got = await until(`${name} ${dir} first`, async () => (await firstLabel()) === rowLabel(first), 5000).catch(() => false);
    w.check(got === true, `${name} ${dir}: ${first.id} (${first.pnl}) first (${await firstLabel()})`);
  }

  // Tab from the strip to the first ready row, Enter opens its review with its clip.
  await page.locator(".lib-stats").click();
  const firstReady = newestFirst.find((t) => (t.status ?? "ready") === "ready" && t.kind !== "tagged_moment");
  let focused = null;
  for (let tabs = 0; tabs < 60 && focused === null; tabs++) {
    await page.keyboard.press("Tab");
    focused = await page.evaluate(() => (document.activeElement?.matches("tr.lib-row--open") ? document.activeElement.getAttribute("aria-label") : null));
  }
  w.check(focused === openLabel(firstReady), `Tab reaches the first ready row, ${firstReady.id} (${focused})`);
  await page.keyboard.press("Enter");
  w.check(await w.seesText("← Library"), "Enter opens its review");
  const media = () => page.evaluate(() => [...document.querySelectorAll("video, audio")].map((m) => ({ tag: m.tagName, ready: m.readyState, src: decodeURIComponent(m.currentSrc) })));
  const loaded = (n) => async () => { const m = await media(); return m.length === n && m.every((x) => x.ready >= 2) ? m : null; };
  w.check(await until("its clip", loaded(1), 20000).then(() => true, () => false), "its clip loads");
  await page.getByRole("button", { name: /Library/ }).first().click();
  await until("back in the list", async () => (await page.locator("tr.lib-row").count()) > 0);

  // The "/" trade: openable, and both its clips load through the bridge.
  const slash = rows.find((t) => t.id.includes("/"));
  const slashRow = page.locator(`tr.lib-row--open[aria-label="${openLabel(slash)}"]`);
  w.check((await slashRow.count()) === 1, `the "/" trade (${slash.id}) is an openable row`);
  await slashRow.focus();
  await page.keyboard.press("Enter");
  w.check(await w.seesText("← Library"), "Enter opens the \"/\" trade's review");
  const both = await until("its two clips", loaded(2), 20000).catch(async () => (console.log(JSON.stringify(await media())), null));
  w.check(both !== null && both.some((m) => m.tag === "VIDEO") && both.some((m) => m.tag === "AUDIO"), "its screen and its sound load");
  const folder = slash.id.replace("/", "-");
  w.check(both !== null && both.every((m) => m.src.includes(`/${folder}/`)), `both from the trade's own folder, ${folder}`);
  await w.shot("walk-library-journal-review.png");
  await page.getByRole("button", { name: /Library/ }).first().click();
  await until("back in the list", async () => (await table.getAttribute("aria-rowcount").catch(() => null)) === String(rows.length + 1));
  await w.shot("walk-library-journal.png");

  // The export holds every listed row once, with the same points and the tags and clips of each.
  const csv = join(w.tmp, "journal.csv");
  writeFileSync(join(w.tmp, "dialog-answers"), `${csv}\n`);
  await page.getByRole("button", { name: "Export CSV" }).click();
  w.check(await w.seesText(`Exported ${rows.length} trades`), `"Exported ${rows.length} trades"`);
  const [head, ...records] = parseCsv(readFileSync(csv, "utf8"));
  const col = Object.fromEntries(head.map((name, i) => [name, i]));
  const ids = records.map((r) => r[col.id]);
  w.check(records.length === rows.length && new Set(ids).size === rows.length && rows.every((t) => ids.includes(t.id)), `the file holds each of the ${rows.length} rows once`);
  const csvCents = records.reduce((sum, r) => sum + Math.round(Number(r[col.pnl_points]) * 100), 0);
  w.check(csvCents === cents, `its points add up to ${net} (${csvCents / 100})`);
  const of = (id) => records.find((r) => r[col.id] === id);
  w.check(of(slash.id)?.[col.clip_count] === "2" && of(slash.id)?.[col.clip_status] === "ready", `the "/" trade with its 2 clips (${of(slash.id)?.[col.clip_count]})`);
  const tagged = journal.links.map(([id]) => id);
  w.check(tagged.every((id) => /A\+|FOMO/.test(of(id)?.[col.tags] ?? "")), "the tagged trades carry their tags");
}, { env: (tmp) => ({ VELTO_TEST_DIALOG_ANSWERS: join(tmp, "dialog-answers") }) });

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks.
function parseCsv(text) {
  const out = [];
  let record = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') (field += '"'), i++;
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") record.push(field), (field = "");
    else if (c === "\n") record.push(field), out.push(record), (record = []), (field = "");
    else if (c !== "\r") field += c;
  }
  if (field !== "" || record.length > 0) record.push(field), out.push(record);
  return out;
}
