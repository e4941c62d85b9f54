// The Library's Summary against the real core on a seeded journal, with the page in Asia/Tokyo
// (and once in Asia/Kolkata): time-of-day windows on the New York wall clock across its clock
// change, the samples the two panels dim, a Saturday in the week, a day's drill-down into the
// trade list, the mode shortcut, and the failure box of a journal held by another writer.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { insertTrades } from "./seed.mjs";
import { sleep, until, walk } from "./walk.mjs";

// New York wall-clock times: UTC−5 in January, UTC−4 in July.
const ny = (mo, d, h, m, s = 0) => Date.UTC(2025, mo - 1, d, h + (mo === 1 ? 5 : 4), m, s);
const trade = (id, instrument, entry, pnl, extra = {}) => ({
  id, instrument, account: "ACC-1", direction: pnl < 0 ? "short" : "long", entry, exit: entry + 300_000, pnl, ...extra,
});
// Midday in New York is past midnight in Tokyo (+13 h in July): these fall on the next Tokyo day.
const cl = [
  [7, 11, 15, 2], [8, 11, 30, 0], [10, 12, 0, -1], [10, 12, 30, 0], // Tokyo 8, 9, 11, 11 July
  [14, 11, 5, 1], [14, 12, 45, -2], [16, 11, 10, 3], [16, 11, 40, 0], // Tokyo 15, 15, 17, 17 July
  [18, 11, 0, 0.5], [18, 11, 20, -0.5], [18, 12, 0, 1.5], [18, 12, 59, 0], // Tokyo Saturday 19 July
].map(([d, h, m, pnl], i) => trade(`c${String(i + 1).padStart(2, "0")}`, "CL 08-25", ny(7, d, h, m), pnl));
const trades = [
  trade("w1", "MNQ 03-25", ny(1, 9, 9, 29, 59), 4),
  trade("w2", "MNQ 03-25", ny(1, 9, 9, 30, 0), -2),
  trade("s1", "ES 09-25", ny(7, 9, 9, 29, 59), 1.5),
  trade("s2", "ES 09-25", ny(7, 9, 9, 30, 0), -0.75),
  // A tagged moment in the pre-market window: not a trade.
  { ...trade("m1", "TAG", ny(1, 9, 9, 0), 0), account: "TAG", kind: "tagged_moment" },
  ...cl,
];
// Tuesday 22 July 2025, noon in Tokyo.
const NOW = new Date("2025-07-22T12:00:00+09:00");

await walk("summary", async (w) => {
  const page = w.page;
  insertTrades(w, trades);
  await w.context.clock.setFixedTime(NOW);
  await page.reload();
  const rows = page.locator("tr.lib-row");
  await until("the rows", async () => (await rows.count()) === trades.length);

  // The mode shortcut: both titles; nothing while typing in a number field.
  const modeTab = (name) => page.getByRole("tablist", { name: "Library view" }).getByRole("tab", { name });
  w.check((await modeTab("Trades").getAttribute("title")) === "Trades (Ctrl+Shift+S)" &&
    (await modeTab("Summary").getAttribute("title")) === "Summary (Ctrl+Shift+S)", "the titles \"Trades (Ctrl+Shift+S)\" and \"Summary (Ctrl+Shift+S)\"");

  // Filters the summary ignores and a drill-down clears.
  await page.getByLabel("Filter by outcome").selectOption("win");
  await page.getByLabel("Show unwatched trades only").check();
  await page.getByRole("button", { name: /^More filters/ }).click();
  for (const [label, value] of [["Min points", "1"], ["Max points", "50"], ["Min duration seconds", "60"], ["Max duration seconds", "3600"]])
    await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByLabel("Max duration seconds").focus();
  await page.keyboard.press("Control+Shift+S");
  await sleep(300);
  w.check((await modeTab("Trades").getAttribute("aria-selected")) === "true", "Ctrl+Shift+S in a number field leaves Trades");
  await page.locator(".lib-stats").click();
  const sentBefore = w.sent.length;
  await page.keyboard.press("Control+Shift+S");
  const summary = page.locator(".summary");
  const tod = page.getByRole("region", { name: "Time of day" });
  await tod.waitFor({ timeout: 10000 });
  w.check((await modeTab("Summary").getAttribute("aria-selected")) === "true", "Ctrl+Shift+S elsewhere shows the Summary");

  // The month of today and the last 90 days (22 July back to 24 April), from Tokyo midnight.
  const summaryCalls = w.sent.slice(sentBefore).filter((m) => m.cmd === "list_trades");
  const month = summaryCalls.find((m) => m.args.filter.since_rfc3339 === "2025-06-30T15:00:00.000Z" && m.args.filter.until_rfc3339 === "2025-07-31T14:59:59.999Z");
  const days90 = summaryCalls.find((m) => m.args.filter.since_rfc3339 === "2025-04-23T15:00:00.000Z" && m.args.filter.until_rfc3339 === null);
  w.check(month !== undefined && days90 !== undefined, `the summary asks July and the last 90 days (${summaryCalls.map((m) => `${m.args.filter.since_rfc3339} – ${m.args.filter.until_rfc3339}`).join(", ")})`);
  const ignored = ["outcome", "unwatched", "min_pnl_points", "max_pnl_points", "min_duration_secs", "max_duration_secs"];
  w.check([month, days90].every((m) => m && ignored.every((k) => k in m.args.filter && m.args.filter[k] === null)),
    `both with ${ignored.join(", ")} null (${JSON.stringify(month?.args.filter)})`);

  // Every trade is in "All time"; July's are also in the default last 90 days.
  await page.getByLabel("Stats period").selectOption("all");
  const sessionRow = (label) => tod.locator("tbody tr", { has: page.getByText(label, { exact: true }) });
  await until("January in the period", async () => (await sessionRow("Pre-market").locator("td").nth(1).innerText()) === "2", 10000).catch(() => {});
  const cells = async (label) => (await sessionRow(label).locator("td").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
  const expected = {
    "Pre-market": ["Pre-market 8:00 – 9:30 AM ET", "2", "2W–0L", "100% (n=2)"],
    "Opening Auction": ["Opening Auction 9:30 – 11:00 AM ET", "2", "0W–2L", "0% (n=2)"],
    Midday: ["Midday 11:00 AM – 1:00 PM ET", "12", "5W–3L", "63% (n=8)"],
    Afternoon: ["Afternoon 1:00 – 3:00 PM ET", "—", "—", "—"],
    Close: ["Close 3:00 – 4:15 PM ET", "—", "—", "—"],
    "Overnight (Globex)": ["Overnight (Globex) 4:15 PM – 8:00 AM ET", "—", "—", "—"],
  };
  const seen = {};
  for (const [label, want] of Object.entries(expected)) {
    seen[label] = await cells(label);
    w.check(JSON.stringify(seen[label].slice(0, 4)) === JSON.stringify(want), `Tokyo: ${label} reads ${seen[label].slice(0, 4).join(" | ")}`);
  }
  const sessionLabels = await tod.locator("tbody tr td:first-child > div:first-child").allInnerTexts();
  w.check(JSON.stringify(sessionLabels) === JSON.stringify(Object.keys(expected)), `the windows in order: ${sessionLabels.join(", ")}`);

  // 12 trades, 4 of them scratches: the scorecard's sample is 12, the window's 8.
  const midRate = sessionRow("Midday").locator("td").nth(3);
  w.check((await midRate.getAttribute("class"))?.includes("sum-stat--dim") &&
    (await midRate.getAttribute("title")) === "Only 8 decided trades — treat as an anecdote, not an edge. Stats firm up around 10.",
  `Midday's n=8 is dimmed with the anecdote note (${await midRate.getAttribute("title")})`);
  const card = page.getByRole("region", { name: "Symbol scorecard" });
  const clRow = card.locator("tbody tr", { has: page.getByRole("button", { name: "CL", exact: true }) });
  const clCells = (await clRow.locator("td").allInnerTexts()).map((t) => t.trim());
  w.check(clCells[1] === "12" && clCells[2] === "63% (n=12)", `the scorecard's CL: ${clCells.slice(0, 3).join(" | ")}`);
  w.check((await clRow.locator("td.sum-stat--dim").count()) === 0, "and nothing in its row dimmed");
  const order = await card.locator("tbody tr td:first-child").allInnerTexts();
  w.check(order[0] === "CL" && (await card.locator("tbody tr").nth(1).locator("td").nth(2).getAttribute("class"))?.includes("sum-stat--dim"),
    `CL first, the 2-trade symbols dimmed (${order.join(", ")})`);

  // Week view: Saturday 19 July (Tokyo) holds the Friday New York trades; 12 July holds none.
  await page.getByRole("tablist", { name: "Calendar mode" }).getByRole("tab", { name: "Week" }).click();
  const title = page.locator(".sum-cal-title");
  const heads = page.locator(".sum-week-col > button.sum-week-head");
  await page.getByRole("button", { name: "Previous period" }).click();
  await until("the week of 13 July", async () => (await title.innerText()) === "Jul 13 – Jul 19, 2025", 5000).catch(() => {});
  await until("its answer", async () => (await heads.last().innerText()).includes("Sat"), 5000).catch(() => {});
  const weekB = (await heads.allInnerTexts()).map((t) => t.replace(/\s+/g, " "));
  w.check(weekB.length === 7 && weekB[6] === "Sat 19 4", `${await title.innerText()}: Saturday shows with its 4 trades (${weekB.join(" | ")})`);
  await page.getByRole("button", { name: "Previous period" }).click();
  await until("the week of 6 July", async () => (await title.innerText()) === "Jul 6 – Jul 12, 2025", 5000);
  await until("its answer", async () => (await heads.nth(3).innerText()).replace(/\s+/g, " ") === "Wed 9 3", 5000).catch(() => {});
  const weekA = (await heads.allInnerTexts()).map((t) => t.replace(/\s+/g, " "));
  w.check(JSON.stringify(weekA) === JSON.stringify(["Sun 6", "Mon 7", "Tue 8 1", "Wed 9 3", "Thu 10", "Fri 11 2"]),
    `${await title.innerText()}: no Saturday without trades (${weekA.join(" | ")})`);
  const total = (await page.locator(".sum-week-total").innerText()).replace(/\s+/g, " ");
  w.check(total.includes("6 trades"), `the week total: ${total}`);
  await w.shot("walk-summary-week.png");
  await page.getByRole("tablist", { name: "Calendar mode" }).getByRole("tab", { name: "Month" }).click();
  await until("July", async () => (await title.innerText()) === "July 2025", 5000);
  await w.shot("walk-summary.png");
  await page.getByRole("tablist", { name: "Calendar mode" }).getByRole("tab", { name: "Week" }).click();
  await until("the week of 6 July", async () => (await title.innerText()) === "Jul 6 – Jul 12, 2025", 5000);

  // A day click: Trades on Tokyo's 9 July, the filters the summary ignores cleared.
  const drill = async () => {
    const at = w.sent.length;
    await heads.nth(3).click();
    await until("the trade list", async () => (await modeTab("Trades").getAttribute("aria-selected")) === "true", 5000);
    await until("its list_trades", () => w.sent.slice(at).some((m) => m.cmd === "list_trades"), 5000);
    return w.sent.slice(at).filter((m) => m.cmd === "list_trades").at(-1).args.filter;
  };
  const wed = await heads.nth(3).getAttribute("aria-label");
  w.check(wed === "Wed, Jul 9 — 3 trades (by entry time)\nCaptured trades only.", `the day's label: ${JSON.stringify(wed)}`);
  const f = await drill();
  w.check(f.since_rfc3339 === "2025-07-08T15:00:00.000Z" && f.until_rfc3339 === "2025-07-09T14:59:59.999Z",
    `list_trades on Tokyo's 9 July: ${f.since_rfc3339} – ${f.until_rfc3339}`);
  w.check(ignored.every((k) => k in f && f[k] === null) && f.instrument === null, `with ${ignored.join(", ")} null (${JSON.stringify(f)})`);
  await until("its three rows", async () => (await rows.count()) === 3, 5000).catch(() => {});
  w.check((await rows.count()) === 3, `three rows: ${(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).join(" | ")}`);
  const date = (await page.getByRole("button", { name: "Filter by date range" }).innerText()).replace(" ▾", "");
  w.check(date === "Jul 9 – Jul 9", `the bar's date range: ${date}`);
  w.check((await page.getByLabel("Filter by outcome").inputValue()) === "" && !(await page.getByLabel("Show unwatched trades only").isChecked()),
    "outcome \"Win & loss\", \"Unwatched only\" unticked");
  const more = page.getByRole("button", { name: /^More filters/ });
  w.check((await more.innerText()) === "More filters", `"${await more.innerText()}" without a count`);
  await more.click();
  const bounds = [];
  for (const label of ["Min points", "Max points", "Min duration seconds", "Max duration seconds"]) bounds.push(await page.getByLabel(label, { exact: true }).inputValue());
  w.check(bounds.every((v) => v === ""), `the point and duration fields empty (${JSON.stringify(bounds)})`);

  // Scoped to a symbol, the day opens on that symbol too.
  await modeTab("Summary").click();
  await clRow.waitFor({ timeout: 10000 });
  await clRow.click();
  await page.getByRole("button", { name: "Clear symbol scope CL" }).waitFor({ timeout: 5000 });
  await until("the scoped week", async () => (await heads.nth(3).innerText()).replace(/\s+/g, " ") === "Wed 9 1", 5000).catch(() => {});
  const scoped = await drill();
  w.check(scoped.instrument === "CL" && scoped.since_rfc3339 === "2025-07-08T15:00:00.000Z", `scoped to CL: list_trades instrument ${scoped.instrument}`);
  await until("one row", async () => (await rows.count()) === 1, 5000).catch(() => {});
  w.check((await rows.count()) === 1 && (await page.getByLabel("Filter by instrument").inputValue()) === "CL", "one CL row, the bar's instrument CL");

  // Once in Asia/Kolkata (UTC+5:30): the same windows.
  const india = await page.context().browser().newContext({ locale: "en-US", timezoneId: "Asia/Kolkata", viewport: { width: 1600, height: 1000 } });
  await india.clock.setFixedTime(NOW);
  const other = await india.newPage();
  await other.goto(`${w.origin}/?t=${w.token}`);
  await other.getByRole("tab", { name: "Summary" }).click();
  await other.getByLabel("Stats period").selectOption("all");
  const otherTod = other.getByRole("region", { name: "Time of day" });
  const otherRow = (label) => otherTod.locator("tbody tr", { has: other.getByText(label, { exact: true }) });
  await until("January in Kolkata", async () => (await otherRow("Pre-market").locator("td").nth(1).innerText().catch(() => "")) === "2", 10000).catch(() => {});
  const indian = {};
  for (const label of Object.keys(expected)) indian[label] = (await otherRow(label).locator("td").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
  w.check(JSON.stringify(indian) === JSON.stringify(seen), `Kolkata: the same windows (${JSON.stringify(indian["Pre-market"])}, ${JSON.stringify(indian["Opening Auction"])})`);
  await india.close();

  // The journal held by another writer as the summary opens: its first fetch fails after the
  // core's busy timeout, later than the first 4 s poll tick, and the failure box shows; "Retry"
  // recovers after release. Held again later, the polls fail and the figures stay.
  const failedFetches = [];
  page.on("console", (m) => {
    if (m.type() === "error" && m.text().startsWith("summary fetch failed:")) failedFetches.push(Date.now());
  });
  await modeTab("Summary").click();
  await tod.waitFor({ timeout: 10000 });
  await w.tab("Record");
  await w.allAnswered(15000);
  const holder = spawn("/usr/bin/sqlite3", ["-cmd", ".timeout 10000", join(w.data, "app.db")], { stdio: ["pipe", "pipe", "ignore"] });
  let held = "";
  holder.stdout.on("data", (c) => (held += String(c)));
  const hold = async () => {
    held = "";
    holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
    await until("the journal held", () => held.includes("held"), 15000);
  };
  const release = async () => {
    held = "";
    holder.stdin.write("ROLLBACK;\nSELECT 'free';\n");
    await until("the journal released", () => held.includes("free"), 15000);
  };
  await hold();
  const opened = Date.now();
  await w.tab("Library");
  // The opening fetch's calls come after the aliases' in the core's line, each the busy timeout.
  const box = page.locator(".summary.summary--error");
  await until("the first failure", () => failedFetches.length > 0, 45000);
  const boxShown = await box.waitFor({ timeout: 2000 }).then(() => true, () => false);
  w.check(boxShown && (await box.innerText()).includes("Couldn't load the summary."),
    `the opening fetch failing ${((failedFetches[0] - opened) / 1000).toFixed(1)} s in gives "Couldn't load the summary."`);
  if (boxShown) await w.shot("walk-summary-failed-load.png");
  await release();
  await box.getByRole("button", { name: "Retry" }).click({ timeout: 2000 }).catch(() => {});
  await tod.waitFor({ timeout: 20000 });
  w.check(await box.count() === 0, "\"Retry\" recovers after release");
  await w.allAnswered(20000);
  const failuresBefore = failedFetches.length;
  await hold();
  // The core answers the page's calls one at a time and each read of the held journal takes the
  // busy timeout, so the next summary poll can queue behind the other panels' reads: 10 s in one
  // run, over 30 s in another.
  await until("a poll failing", () => failedFetches.length > failuresBefore, 60000);
  w.check((await box.count()) === 0 && (await tod.isVisible()), "a poll failing later keeps the figures, no failure box");
  await release();
  holder.stdin.end();
  await new Promise((r) => holder.once("exit", r));
}, { timezoneId: "Asia/Tokyo" });
