// The Library's Summary against the real core on a journal of some size (60 round trips over
// ten New York sessions, a tagged moment), in New York and then in Kolkata: the time-of-day
// windows and the symbol scorecard go by the New York clock and the whole list, so they agree;
// the calendar's days are the page's own, and the trades after 14:30 New York time fall on the
// next Kolkata day. Every figure is worked out here from the seeded rows.
import { libraryJournal, seedJournal } from "./seed.mjs";
import { until, walk } from "./walk.mjs";

const trades = libraryJournal().trades.filter((t) => t.kind !== "tagged_moment");
// Wednesday 26 March 2025, noon in New York: the month shown is March.
const NOW = new Date("2025-03-26T16:00:00Z");

const outcome = (list) => {
  const w = list.filter((t) => t.pnl > 0).length;
  const l = list.filter((t) => t.pnl < 0).length;
  return { w, l, rate: w + l === 0 ? null : Math.round((w / (w + l)) * 100) };
};
const nyClock = new Intl.DateTimeFormat("en-US", { timeZone: "America/New_York", hourCycle: "h23", hour: "numeric", minute: "numeric" });
const nyMinute = (ms) => {
  const p = Object.fromEntries(nyClock.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return Number(p.hour) * 60 + Number(p.minute);
};
const windows = [["Pre-market", 480, 570], ["Opening Auction", 570, 660], ["Midday", 660, 780], ["Afternoon", 780, 900], ["Close", 900, 975], ["Overnight (Globex)", 975, 480]];
const holds = ([, from, to], m) => (from < to ? m >= from && m < to : m >= from || m < to);
const sessionCells = Object.fromEntries(windows.map((win) => {
  const inside = trades.filter((t) => holds(win, nyMinute(t.entry)));
  if (inside.length === 0) return [win[0], ["—", "—", "—"]];
  const { w, l, rate } = outcome(inside);
  return [win[0], [String(inside.length), `${w}W–${l}L`, rate === null ? "—" : `${rate}% (n=${w + l})`]];
}));
const symbolCells = Object.fromEntries(["MNQ", "ES", "CL"].map((root) => {
  const mine = trades.filter((t) => t.instrument.startsWith(`${root} `));
  return [root, [String(mine.length), `${outcome(mine).rate}% (n=${mine.length})`]];
}));
// March's days in a zone: [day, trades], and the count text of each calendar row that has any
// (1 March 2025 is a Saturday, so a row is (day + 5) / 7).
const march = (zone) => {
  const date = new Intl.DateTimeFormat("en-CA", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" });
  const days = new Map();
  for (const t of trades) {
    const d = date.format(new Date(t.entry));
    if (d.startsWith("2025-03-")) days.set(Number(d.slice(8)), (days.get(Number(d.slice(8))) ?? 0) + 1);
  }
  const rows = new Map();
  for (const [day, n] of days) rows.set(Math.floor((day + 5) / 7), (rows.get(Math.floor((day + 5) / 7)) ?? 0) + n);
  return {
    days: [...days].sort((a, b) => a[0] - b[0]),
    weeks: [...rows].sort((a, b) => a[0] - b[0]).map(([, n]) => `${n} trade${n === 1 ? "" : "s"}`),
  };
};

// What one page's Summary shows, once all-time figures are in.
async function summaryOf(page) {
  await page.getByRole("tablist", { name: "Library view" }).getByRole("tab", { name: "Summary" }).click();
  const tod = page.getByRole("region", { name: "Time of day" });
  await tod.waitFor({ timeout: 15000 });
  await page.getByLabel("Stats period").selectOption("all");
  const cells = async (row) => (await row.locator("td").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
  const row = (label) => tod.locator("tbody tr", { has: page.getByText(label, { exact: true }) });
  await until("the all-time figures", async () => (await cells(row("Opening Auction")))[1] === sessionCells["Opening Auction"][0], 10000).catch(() => {});
  const sessions = {};
  for (const [label] of windows) sessions[label] = await cells(row(label));
  const card = page.getByRole("region", { name: "Symbol scorecard" });
  const symbols = {};
  for (const root of Object.keys(symbolCells))
    symbols[root] = await cells(card.locator("tbody tr", { has: page.getByRole("button", { name: root, exact: true }) }));
  await until("March", async () => (await page.locator(".sum-cal-title").innerText()) === "March 2025", 5000);
  const days = await page.locator("button.sum-day:not(.sum-day--empty)").evaluateAll((els) =>
    els.map((e) => [Number(e.querySelector(".sum-day-num")?.textContent), Number(e.querySelector(".sum-count")?.textContent)]));
  const weeks = (await page.locator(".sum-subtotal .sum-count").allInnerTexts()).map((t) => t.trim());
  return { sessions, symbols, days, weeks };
}

await walk("summary-journal", async (w) => {
  const page = w.page;
  await seedJournal(w, libraryJournal());
  await w.context.clock.setFixedTime(NOW);
  await page.reload();
  await until("the journal listed", async () => (await page.locator("table.lib-table").getAttribute("aria-rowcount").catch(() => null)) === String(trades.length + 2));

  const ny = await summaryOf(page);
  for (const [label, want] of Object.entries(sessionCells))
    w.check(JSON.stringify(ny.sessions[label].slice(1, 4)) === JSON.stringify(want), `New York: ${label} reads ${ny.sessions[label].join(" | ")}`);
  for (const [root, want] of Object.entries(symbolCells))
    w.check(JSON.stringify(ny.symbols[root].slice(1, 3)) === JSON.stringify(want), `New York: the scorecard's ${root} reads ${ny.symbols[root].slice(0, 3).join(" | ")}`);
  const nyMarch = march("America/New_York");
  w.check(JSON.stringify(ny.days) === JSON.stringify(nyMarch.days), `New York: ten days of six (${JSON.stringify(ny.days)})`);
  w.check(JSON.stringify(ny.weeks) === JSON.stringify(nyMarch.weeks), `New York: the weeks ${ny.weeks.join(", ")}`);
  await w.shot("walk-summary-journal-new-york.png");

  const india = await page.context().browser().newContext({ locale: "en-US", timezoneId: "Asia/Kolkata", viewport: { width: 1600, height: 1000 } });
  await india.clock.setFixedTime(NOW);
  const other = await india.newPage();
  await other.goto(`${w.origin}/?t=${w.token}`);
  await other.locator("nav.nav button.nav-tab").first().waitFor({ timeout: 30000 });
  const kolkata = await summaryOf(other);
  w.check(JSON.stringify(kolkata.sessions) === JSON.stringify(ny.sessions), "Kolkata: the time-of-day windows read as in New York");
  w.check(JSON.stringify(kolkata.symbols) === JSON.stringify(ny.symbols), "Kolkata: the scorecard reads as in New York");
  const inMarch = march("Asia/Kolkata");
  w.check(JSON.stringify(kolkata.days) === JSON.stringify(inMarch.days) && JSON.stringify(kolkata.days) !== JSON.stringify(ny.days),
    `Kolkata: the late trades on the next day, Saturdays included (${JSON.stringify(kolkata.days)})`);
  w.check(JSON.stringify(kolkata.weeks) === JSON.stringify(inMarch.weeks), `Kolkata: the weeks ${kolkata.weeks.join(", ")}`);
  await other.screenshot({ path: `${w.shotDir}/walk-summary-journal-kolkata.png` });
  await india.close();
});
