// The Review's notes with the journal held by another writer (sqlite3 in an exclusive
// transaction): the panel says it couldn't load, keeps every field off so the stored notes are
// not overwritten, and "Retry" loads them once the journal is free.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { insertClip, insertTrades, instant, makeClips } from "./seed.mjs";
import { sleep, until, walk } from "./walk.mjs";

const t0 = Date.UTC(2025, 2, 10, 14, 31, 0);
const trades = [
  { id: "q1", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: t0, exit: t0 + 4000, pnl: 2 },
  { id: "q2", instrument: "ES 03-25", account: "ACC-1", direction: "short", entry: t0 + 3600000, exit: t0 + 3604000, pnl: -1 },
];

await walk("review-notes", async (w) => {
  const page = w.page;
  // The program's own window shows the Library, whose reads every 4 s would each wait out the
  // busy timeout ahead of this page's while the journal is held, faster than they end: it moves
  // to Settings, as the one window of a user in a review leaves the Library.
  // On a busy machine its page may not be up yet, or be loaded anew while a script runs: asked
  // again until it answers.
  const toSettings = `(() => { const tab = [...document.querySelectorAll("nav.nav button.nav-tab")].find((b) => b.textContent.includes("Settings")); tab?.click(); return tab ? "moved" : "no tab"; })()`;
  let moved = "";
  for (const end = Date.now() + 30000; moved.trim() !== 'ok "moved"' && Date.now() < end; ) {
    moved = await w.inOwnWindow(toSettings);
    if (moved.trim() !== 'ok "moved"') await sleep(500);
  }
  w.check(moved.trim() === 'ok "moved"', `the program's own window leaves the Library (${moved.trim()})`);
  insertTrades(w, trades);
  const dir = join(w.data, "clips");
  const files = await makeClips(trades.map((t) => [join(dir, t.id, "monitor-1.mp4"), { secs: 4 }]));
  trades.forEach((t, i) => insertClip(w, { tradeId: t.id, sourceId: "monitor-1", path: files[i], start: t.entry, end: t.exit, label: "MON-1", footageStart: t.entry }));
  w.sql(`INSERT INTO trade_notes (trade_id, general_assessment, learning, mood_rating, updated_at) VALUES ('q1', 'held the line', 'size down after two losses', 3, '${instant(t0 + 60000)}');`);
  const stored = () => w.sql("SELECT general_assessment, learning, mood_rating FROM trade_notes WHERE trade_id = 'q1'")[0]?.join(" | ");
  const before = stored();
  // The page's socket runs through the walk, which keeps q1's notes read back until the journal
  // is held and every other call of the page is answered: the core answers calls one at a time,
  // and each read in line ahead of it would wait out the 5 s busy timeout first.
  let holdNotes = false;
  const kept = [];
  const unanswered = new Set();
  await page.routeWebSocket(() => true, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      let f = null;
      try {
        f = JSON.parse(String(text));
      } catch {
        /* not a call */
      }
      if (holdNotes && f?.cmd === "get_trade_notes" && f.args?.tradeId === "q1") {
        kept.push(() => server.send(text));
        return;
      }
      if (f !== null) w.sent.push(f);
      if (typeof f?.id === "number") unanswered.add(f.id);
      server.send(text);
    });
    server.onMessage((text) => {
      try {
        const f = JSON.parse(String(text));
        if (typeof f.id === "number") unanswered.delete(f.id);
      } catch {
        /* not an answer */
      }
      ws.send(text);
    });
  });
  await page.reload();

  const header = page.locator("header.review-header");
  const assessment = page.getByLabel("General Assessment");
  await page.locator("tr.lib-row--open", { hasText: "ES" }).click();
  await header.waitFor();
  await until("q2's notes loaded", async () => !(await assessment.isDisabled()), 10000);

  holdNotes = true;
  await page.locator("body").click({ position: { x: 5, y: 990 } });
  await page.keyboard.press("Control+ArrowRight");
  await until("q1's review", async () => (await header.innerText()).includes("MNQ"), 10000);
  await until("q1's notes read kept back and the rest answered", () => kept.length === 1 && unanswered.size === 0, 15000);
  const holder = spawn("/usr/bin/sqlite3", ["-cmd", ".timeout 10000", join(w.data, "app.db")], { stdio: ["pipe", "pipe", "ignore"] });
  let held = "";
  holder.stdout.on("data", (c) => (held += String(c)));
  holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await until("the journal held", () => held.includes("held"), 15000);
  const heldAt = Date.now();
  holdNotes = false;
  kept.pop()();
  const banner = page.getByRole("alert").filter({ hasText: "Couldn't load notes" });
  // The read waits out its busy timeout, at worst behind the account reads both pages make
  // every 30 s (four, each as long).
  const shown = await banner.waitFor({ timeout: 30000 }).then(() => true, () => false);
  w.check(shown && (await banner.innerText()).includes("Couldn't load notes for this trade — editing is off so nothing gets overwritten."),
    `a held journal: "Couldn't load notes for this trade — editing is off so nothing gets overwritten." (after ${((Date.now() - heldAt) / 1000).toFixed(1)} s)`);
  const fields = [assessment, page.getByLabel("Entry & Exit"), ...[1, 2, 3, 4, 5].map((v) => page.getByRole("button", { name: `Mood ${v} of 5` }))];
  const off = [];
  for (const f of fields) off.push(await f.isDisabled());
  w.check(off.every(Boolean), `the text fields and the five mood faces are disabled (${off.filter(Boolean).length} of ${off.length})`);
  w.check((await assessment.inputValue()) === "", "and show nothing of the stored notes");
  await w.shot("walk-review-notes-held.png");

  holder.stdin.end("ROLLBACK;\n");
  await new Promise((r) => holder.once("exit", r));
  await page.getByRole("button", { name: "Retry" }).click();
  await until("the notes loaded", async () => (await banner.count()) === 0 && !(await assessment.isDisabled()), 30000).catch(() => null);
  w.check((await banner.count()) === 0 && !(await assessment.isDisabled()), "\"Retry\" after the release: the banner goes and the fields are on");
  w.check((await assessment.inputValue()) === "held the line", `the stored assessment shows ("${await assessment.inputValue()}")`);
  w.check((await page.getByRole("button", { name: "Mood 3 of 5" }).getAttribute("aria-pressed")) === "true", "and the stored mood 3");
  await page.getByRole("button", { name: "Learning" }).click();
  w.check((await page.getByLabel("Learning", { exact: true }).inputValue()) === "size down after two losses", "and the stored reflection");
  await sleep(300);
  w.check(w.calls("set_trade_notes").length === 0 && stored() === before, `nothing was saved over the stored notes (${stored()})`);
}, { ownWindow: true });
