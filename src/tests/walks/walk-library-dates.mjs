// The Library's date picker by keyboard against the real core (America/New_York, UTC−5 before
// 9 March 2025): Tab, Enter and Escape choose "Mar 10 →" then "Mar 8 – Mar 10", the trades call
// carries local midnight in UTC, and the journal's rows outside the range go.
import { insertTrades } from "./seed.mjs";
import { until, walk } from "./walk.mjs";

// Local New York times: UTC−5 until 9 March 2025, UTC−4 from then.
const ny = (d, h, m) => Date.UTC(2025, 2, d, h + (d < 9 ? 5 : 4), m);
const trades = [
  { id: "d07", instrument: "MNQ 03-25", account: "ACC-1", direction: "long", entry: ny(7, 15, 0), exit: ny(7, 15, 5), pnl: 1 },
  { id: "d08", instrument: "MNQ 03-25", account: "ACC-1", direction: "short", entry: ny(8, 0, 10), exit: ny(8, 0, 20), pnl: -2 },
  { id: "d10", instrument: "ES 03-25", account: "ACC-1", direction: "long", entry: ny(10, 23, 50), exit: ny(10, 23, 55), pnl: 3 },
  { id: "d11", instrument: "ES 03-25", account: "ACC-1", direction: "long", entry: ny(11, 0, 5), exit: ny(11, 0, 9), pnl: 4 },
];

await walk("library-dates", async (w) => {
  const page = w.page;
  insertTrades(w, trades);
  await page.reload();
  const rows = page.locator("tr.lib-row");
  await until("the rows", async () => (await rows.count()) === trades.length);
  const ids = async () => (await rows.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).join(" | ");

  const trigger = page.getByRole("button", { name: "Filter by date range" });
  w.check((await trigger.innerText()).startsWith("Any dates"), "the picker reads \"Any dates\"");
  await trigger.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Choose a date range" });
  await dialog.waitFor({ timeout: 5000 });
  w.check((await trigger.getAttribute("aria-expanded")) === "true", "Enter opens it");

  // Back to March 2025 by the month arrow, reached with Tab.
  await page.keyboard.press("Tab");
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
  w.check((await focused()) === "Previous month", `Tab reaches "Previous month" (${await focused()})`);
  const month = dialog.locator(".lib-cal-month");
  for (let i = 0; i < 400 && (await month.innerText()) !== "March 2025"; i++) await page.keyboard.press("Enter");
  w.check((await month.innerText()) === "March 2025", `the arrow goes back to ${await month.innerText()}`);

  // Tab through the days to the 10th; Enter picks it.
  await page.keyboard.press("Tab"); // next month
  let steps = 0;
  while ((await focused()) !== "2025-03-10" && steps++ < 20) await page.keyboard.press("Tab");
  w.check((await focused()) === "2025-03-10", "Tab reaches 10 March");
  await page.keyboard.press("Enter");
  await until("Mar 10 →", async () => (await trigger.innerText()).startsWith("Mar 10 →"), 5000).catch(() => null);
  w.check((await trigger.innerText()).startsWith("Mar 10 →"), `one day: "${(await trigger.innerText()).replace(" ▾", "")}"`);
  const one = w.calls("list_trades").at(-1)?.args.filter;
  w.check(one?.since_rfc3339 === "2025-03-10T04:00:00.000Z" && one?.until_rfc3339 === null, `list_trades since ${one?.since_rfc3339}, until ${one?.until_rfc3339}`);

  // Two days back with Shift+Tab, Enter: the range turns round to 8–10 March.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  w.check((await focused()) === "2025-03-08", "Shift+Tab twice is 8 March");
  await page.keyboard.press("Enter");
  await until("Mar 8 – Mar 10", async () => (await trigger.innerText()).startsWith("Mar 8 – Mar 10"), 5000).catch(() => null);
  w.check((await trigger.innerText()).startsWith("Mar 8 – Mar 10"), `then "${(await trigger.innerText()).replace(" ▾", "")}"`);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden", timeout: 5000 });
  w.check((await trigger.getAttribute("aria-expanded")) === "false", "Escape closes it");
  const two = w.calls("list_trades").at(-1)?.args.filter;
  w.check(two?.since_rfc3339 === "2025-03-08T05:00:00.000Z", `at UTC−5 since is "2025-03-08T05:00:00.000Z" (${two?.since_rfc3339})`);
  w.check(two?.until_rfc3339 === "2025-03-11T03:59:59.999Z", `until the end of 10 March at UTC−4 (${two?.until_rfc3339})`);
  await until("two rows", async () => (await rows.count()) === 2, 8000).catch(() => null);
  const left = await ids();
  w.check((await rows.count()) === 2 && left.includes("MNQ short") && left.includes("ES long"), `the core lists 8 March just after midnight and 10 March before it: ${left}`);
  w.check((await page.getByRole("button", { name: "Clear filters" }).count()) === 1, "\"Clear filters\" while a range is on");
  await w.shot("walk-library-dates.png");
});
