// The Record tab against the real core and recorder: the two monitors of the test display, the
// selection by keyboard, the prompt when no trading platform is connected, recording with its
// badge and segment files, a marker while recording (and none while idle), and the stop.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { sleep, until, walk } from "./walk.mjs";

function filesUnder(dir, re) {
  const out = [];
  const visit = (d) => {
    let entries = [];
    try {
      entries = readdirSync(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) visit(p);
      else if (re.test(e.name)) out.push(p);
    }
  };
  visit(dir);
  return out;
}

await walk("record", async (w) => {
  const page = w.page;
  const toast = (text) => w.seesText(text, 10000);

  // Idle: the marker button marks nothing.
  await page.getByRole("button", { name: /Drop Marker/ }).click();
  w.check(await toast("Not recording — nothing to mark"), "idle Drop Marker: \"Not recording — nothing to mark\"");
  w.check(w.calls("drop_marker").length === 0, "and no drop_marker call");

  await w.tab("Record");
  const rows = page.locator('[data-testid="mon-row"]');
  await until("two monitor rows", async () => (await rows.count()) === 2);
  const ordinals = await page.locator('[data-testid="mon-row"] .rec-ordinal').allTextContents();
  w.check(JSON.stringify(ordinals) === '["1","2"]', `two "mon-row" rows with ordinals ${ordinals.join(", ")}`);
  w.check(await toast("Select at least one source"), "nothing selected: \"Select at least one source\"");

  // Both monitors ticked with Space.
  for (let i = 0; i < 2; i++) {
    await rows.nth(i).locator('input[type="checkbox"]').focus();
    await page.keyboard.press("Space");
  }
  w.check(await toast("2 sources selected"), "\"2 sources selected\"");

  // The microphone row: the devices are listed once it is on; "Default microphone" stores "".
  const micSetting = () => {
    const row = w.sql("SELECT value FROM settings WHERE key = 'microphone_device_id'")[0];
    if (row) return row[0];
    const blob = w.sql("SELECT value FROM settings").map((r) => r[0]).find((v) => v.includes("microphone_device_id"));
    return blob ? JSON.parse(blob).microphone_device_id : undefined;
  };
  await page.getByLabel("Record microphone").check();
  const device = page.getByLabel("Microphone device");
  await until("the devices", async () => (await device.locator("option").count()) >= 2, 10000);
  const options = await device.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  w.check(options[0][0] === "" && options[0][1] === "Default microphone", `devices listed under "Default microphone": ${options.map((o) => o[1]).join(", ")}`);
  await device.selectOption(options[1][0]);
  await until("a device stored", () => micSetting() === options[1][0], 5000).catch(() => null);
  w.check(micSetting() === options[1][0], `choosing ${options[1][1]} stores its id (${micSetting()})`);
  await device.selectOption("");
  await until("default stored", () => micSetting() === "", 5000).catch(() => null);
  w.check(micSetting() === "", `"Default microphone" stores "" in microphone_device_id (${JSON.stringify(micSetting())})`);
  await page.getByLabel("Record microphone").uncheck();

  const startButton = page.locator(".rec-actions button", { hasText: "Start recording" });
  // No sidecar, no Tradovate link: the start asks first; "Open Integrations" records nothing.
  await startButton.focus();
  await page.keyboard.press("Enter");
  w.check(await toast("No trading platform is connected"), "the start asks \"No trading platform is connected\"");
  await page.getByRole("button", { name: "Open Integrations" }).click();
  await until("Integrations current", async () =>
    (await page.locator("nav.nav button.nav-tab", { hasText: "Integrations" }).getAttribute("aria-current")) === "page");
  w.check(w.calls("start_recording").length === 0, "\"Open Integrations\" shows that tab and sends no start_recording");

  await w.tab("Record");
  await until("the selection kept", () => w.seesText("2 sources selected", 3000));
  await page.locator(".rec-actions button", { hasText: "Start recording" }).click();
  await page.getByRole("button", { name: "Record anyway" }).click();
  w.check(await toast("Recording started"), "\"Recording started\"");
  const start = w.calls("start_recording")[0];
  w.check(start !== undefined, `start_recording sent: ${JSON.stringify(start?.args)}`);
  w.check(w.tracked("feature_used").some((m) => m.args.props?.feature === "recorded_without_platform"),
    "\"Record anyway\" tracks recorded_without_platform");
  const started = await until("recording_started", () => w.tracked("recording_started")[0]);
  w.check(JSON.stringify(started.args.props) === JSON.stringify({ source_count: 2, resumed: false }),
    `recording_started ${JSON.stringify(started.args.props)}`);

  const badge = page.locator("nav.nav .rec[role=status]");
  await until("the REC badge", async () => (await badge.locator(".rec-label").textContent()) === "REC");
  await sleep(2200);
  const label = await badge.getAttribute("aria-label");
  w.check(/^Recording, 00:0[1-9] elapsed$/.test(label ?? ""), `badge "REC", label "${label}"`);
  const t1 = await badge.locator(".rec-timer").textContent();
  await sleep(1100);
  const t2 = await badge.locator(".rec-timer").textContent();
  w.check(t1 !== t2, `the timer runs (${t1} → ${t2})`);
  w.check(await toast("Recording in progress"), "\"Recording in progress\"");

  // A marker while recording is in the journal.
  await page.getByRole("button", { name: /Drop Marker/ }).click();
  w.check(await toast("Marker dropped ✓"), "\"Marker dropped ✓\"");
  const markers = await until("a markers row", () => { const r = w.sql("SELECT id, ts FROM markers"); return r.length ? r : null; }, 5000);
  w.check(markers.length === 1, `one marker row (${markers[0]?.join(" ")})`);

  const segments = await until("segment files", () => {
    const f = filesUnder(w.data, /\.(mp4|m4s|ts|mkv)$/).filter((p) => statSync(p).size > 0);
    return ["monitor-1", "monitor-2"].every((id) => f.some((p) => p.includes(`/${id}/`))) ? f : null;
  }, 15000);
  w.check(segments.length >= 2, `segment files of both monitors on disk: ${segments.map((p) => p.slice(w.data.length)).slice(0, 4).join(", ")}`);
  await w.shot("walk-record-recording.png");

  await page.locator("nav.nav button", { hasText: "■ Stop" }).click();
  w.check(await toast("Recording stopped"), "\"Recording stopped\"");
  const stopped = await until("recording_stopped", () => w.tracked("recording_stopped")[0]);
  w.check(stopped.args.props?.stop_reason === "user", `recording_stopped ${JSON.stringify(stopped.args.props)}`);
  await until("idle badge", async () => (await badge.locator(".rec-label").textContent()) !== "REC", 10000);
  w.check(await page.locator(".rec-actions button", { hasText: "Start recording" }).isVisible(), "the button reads Start again");
});
