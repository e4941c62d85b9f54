// The Record tab against the real core and recorder: the two monitors of the test display, the
// selection by keyboard, the prompt when no trading platform is connected, recording with its
// badge and segment files, a marker while recording (and none while idle), and the stop. At the
// window's smallest size: ticking a row moves no row, and the bar fits while recording. In the
// program's own window: the recording indicators pulse in held steps, and hold still while the
// window is minimised or closed to the tray.
import { execFileSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { missingGlyphs, sendDeleteWindow, sleep, until, walk } from "./walk.mjs";

// How often an indicator's look changes over one pulse of 2.2 s: sampled every 20 ms in the page,
// the number of distinct values of the property.
const pulseLooks = (selector, property) => `new Promise((done) => {
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) return done(-1);
  const seen = new Set();
  const end = performance.now() + 2300;
  const take = () => {
    seen.add(getComputedStyle(el)[${JSON.stringify(property)}]);
    if (performance.now() < end) setTimeout(take, 20);
    else done(seen.size);
  };
  take();
})`;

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

  await page.setViewportSize({ width: 1200, height: 760 });
  await w.tab("Record");
  const rows = page.locator('[data-testid="mon-row"]');
  await until("two monitor rows", async () => (await rows.count()) === 2);
  // A pointer that ticks one row and then the next where it stood: the rows stay put.
  const places = () => rows.evaluateAll((rs) => rs.map((r) => Math.round(r.getBoundingClientRect().top)));
  const before = await places();
  const second = await rows.nth(1).locator(".rec-name").boundingBox();
  await rows.nth(0).locator(".rec-name").click();
  const after = await places();
  w.check(JSON.stringify(before) === JSON.stringify(after), `ticking the first source moves no row (${before} → ${after})`);
  await page.mouse.click(second.x + second.width / 2, second.y + second.height / 2);
  const ticked = await rows.locator('input[type="checkbox"]').evaluateAll((bs) => bs.map((b) => b.checked));
  w.check(ticked.join() === "true,true", `and the next click lands on the second (${ticked})`);
  const glyphs = await page.evaluate(missingGlyphs);
  w.check(glyphs.length === 0, `Record: no character drawn as a missing-glyph box (${glyphs.join(" ")})`);
  await w.shot("walk-record-1200.png");
  for (let i = 0; i < 2; i++) await rows.nth(i).locator('input[type="checkbox"]').uncheck();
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

  // The bar while recording, at the window's smallest width: nothing spills or is cut off.
  const bar = await page.locator("nav.nav").evaluate((nav) => {
    const n = nav.getBoundingClientRect();
    const out = [...nav.querySelectorAll("button, [role=status], svg.brand-lockup")]
      .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < n.left || r.right > n.right - 8); })
      .map((e) => e.textContent.trim() || e.getAttribute("aria-label"));
    const spacer = nav.querySelector(".nav-spacer").getBoundingClientRect().width;
    return { out, spacer, fits: nav.scrollWidth <= nav.clientWidth, width: innerWidth };
  });
  w.check(bar.width === 1200 && bar.fits && bar.out.length === 0, `at 1200 px recording, the bar fits (${JSON.stringify(bar)})`);
  const marker = await page.getByRole("button", { name: /Drop Marker/ }).evaluate((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.right - 2, r.top + r.height / 2);
    return !!hit && b.contains(hit) && r.right <= innerWidth;
  });
  w.check(marker, "\"Drop Marker\" shows whole");
  // With all the bar can hold while recording: the microphone mark, an update and an outdated
  // sidecar (their pills, as the bar draws them, added for the measure).
  const crowded = await page.locator("nav.nav").evaluate((nav) => {
    const pill = (text) => {
      const b = document.createElement("button");
      b.className = "update-pill";
      const dot = document.createElement("span");
      dot.className = "update-pill-dot";
      b.append(dot, text);
      return b;
    };
    const added = [pill("Update"), pill("Update sidecar")];
    nav.querySelector(".nav-actions").append(...added);
    const mic = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    mic.setAttribute("width", "14");
    mic.setAttribute("height", "14");
    nav.querySelector(".rec").append(mic);
    added.push(mic);
    const n = nav.getBoundingClientRect();
    const last = Math.max(...[...nav.querySelectorAll("button, [role=status]")].map((e) => e.getBoundingClientRect().right));
    const fits = nav.scrollWidth <= nav.clientWidth && last <= n.right - 8;
    added.forEach((e) => e.remove());
    return { fits, last, right: n.right };
  });
  w.check(crowded.fits, `and with the microphone mark, the update and sidecar pills too (${JSON.stringify(crowded)})`);
  // Narrower than the window can be, the frame keeps its width and the page scrolls sideways.
  await page.setViewportSize({ width: 1100, height: 760 });
  const frame = await page.locator(".app-frame").evaluate((f) => Math.round(f.getBoundingClientRect().width));
  w.check(frame === 1200, `at 1100 px the frame stays 1200 px wide, the window's smallest (${frame})`);
  await w.shot("walk-record-recording-1200.png");
  await page.setViewportSize({ width: 1200, height: 760 });

  // The program's own window, on its Library: its indicators pulse in held steps; minimised, the
  // page reads hidden and nothing moves; shown again, they pulse again.
  const own = async (script) => {
    const answer = await w.inOwnWindow(script, 30000);
    return answer.startsWith("ok ") ? JSON.parse(answer.slice(3)) : answer;
  };
  await until("REC in the own window", async () => (await own(`([...document.querySelectorAll("button")].find((b) => b.textContent === "Got it")?.click(), !!document.querySelector(".rec--recording .rec-dot"))`)) === true, 20000);
  const dotLooks = await own(pulseLooks(".rec--recording .rec-dot", "opacity"));
  const haloLooks = await own(pulseLooks(".brand-lockup.is-live .brand-halo", "opacity"));
  w.check(dotLooks >= 2 && dotLooks <= 3 && haloLooks >= 2 && haloLooks <= 3,
    `the own window's REC dot and halo change 2-3 times a pulse (${dotLooks}, ${haloLooks})`);
  // Asked for less than its minimum, the window stays at it, and it is the width the page's
  // frame is laid out for; the bar fits there in this engine too.
  const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Velto$"], { encoding: "utf8" }).split("\n")[0];
  execFileSync("xdotool", ["windowsize", id, "1100", "700"]);
  await until("the own window at its smallest", async () => (await own("innerWidth")) < 1920, 10000).catch(() => {});
  await sleep(500);
  const smallest = await own(`(() => {
    const nav = document.querySelector("nav.nav");
    return { width: innerWidth, frameMin: parseFloat(getComputedStyle(document.querySelector(".app-frame")).minWidth) || 0, barFits: nav.scrollWidth <= nav.clientWidth };
  })()`);
  w.check(smallest.width === smallest.frameMin && smallest.width === 1200 && smallest.barFits,
    `the own window's smallest width is the frame's, and the bar fits there (${JSON.stringify(smallest)})`);
  const running = `document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName)`;
  // Unmapped behind GTK's back: what a window manager does to minimise it.
  execFileSync("xdotool", ["windowunmap", id]);
  await until("the own window hidden", async () => (await own("document.visibilityState")) === "hidden", 10000).catch(() => {});
  const hidden = { state: await own("document.visibilityState"), running: await own(running) };
  w.check(hidden.state === "hidden" && hidden.running.length === 0, `minimised, the own window reads hidden and nothing runs (${JSON.stringify(hidden)})`);
  execFileSync("xdotool", ["windowmap", id]);
  await until("the own window shown", async () => (await own("document.visibilityState")) === "visible", 10000).catch(() => {});
  const shownAgain = await own(running);
  w.check(Array.isArray(shownAgain) && shownAgain.includes("rec-dot") && shownAgain.includes("brand-halo"), `shown again, they pulse (${JSON.stringify(shownAgain)})`);
  // Closed, the window hides to the tray: the same.
  sendDeleteWindow(id);
  await until("the own window closed", async () => (await own("document.visibilityState")) === "hidden", 10000).catch(() => {});
  const closed = { state: await own("document.visibilityState"), running: await own(running) };
  w.check(closed.state === "hidden" && closed.running.length === 0, `closed to the tray, the own window reads hidden and nothing runs (${JSON.stringify(closed)})`);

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
}, { ownWindow: true });
