// The Settings tab, the telemetry notice and What's New against the real core: the self-saving
// form's frames, the form's refusal of a fraction, the hotkey's suspend-save-resume order, tags,
// a stored log report, and the start-up notes across restarts, after an update and after a kill.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { missingGlyphs, sleep, until, walk } from "./walk.mjs";

await walk("settings", async (w) => {
  const p = w.page;
  // First run: the telemetry notice.
  const notice = p.getByRole("dialog", { name: "Help us build a better Velto" });
  await notice.waitFor({ timeout: 15000 });
  const buttons = await notice.getByRole("button").allInnerTexts();
  w.check(JSON.stringify(buttons) === '["Got it"]', `notice buttons ${JSON.stringify(buttons)}`);
  await p.keyboard.press("Escape");
  w.check(await notice.isVisible(), "Escape leaves the notice");
  await notice.getByRole("button", { name: "Got it" }).click();
  await sleep(500);
  w.check(w.calls("set_settings").some((m) => m.args.settings.telemetry_notice_shown === true), "notice saved");
  w.check(w.calls("ack_whats_new").length === 0, "no ack on the first run");

  await w.tab("Settings");
  await p.locator("#lead-in").waitFor();
  await w.shot("settings-velto.png");
  const n0 = w.calls("set_settings").length;
  await p.locator("#lead-in").focus();
  await p.locator("#max-clip").focus();
  await sleep(400);
  w.check(w.calls("set_settings").length === n0, "focus and leave sends nothing");
  await p.locator("#lead-in").fill("");
  await p.locator("#lead-out").focus();
  await until("lead-in save", () => w.calls("set_settings").length === n0 + 1);
  w.check(w.calls("set_settings").at(-1).args.settings.lead_in_secs === 0, "cleared lead-in saves 0");
  w.check(await w.seesText("Saved"), "Saved shown");
  await p.locator("#max-clip").fill("");
  await p.locator("#lead-out").focus();
  w.check(await w.seesText("Not saved — clip length at least 1s, retention at least 1 day and 1 GB; other values 0 or more."), "invalid text");
  const n1 = w.calls("set_settings").length;
  await p.getByLabel("Auto-reconnect dropped windows").click();
  await sleep(400);
  w.check(w.calls("set_settings").length === n1, "checkbox saves nothing while invalid");
  await p.locator("#max-clip").fill("600");
  await p.locator("#lead-out").focus();
  await until("max-clip save", () => w.calls("set_settings").length > n1);
  // A fraction in a whole-number field: refused by the form in plain words, the stored value
  // back in the field, and the other settings still save.
  const n2 = w.calls("set_settings").length;
  await p.locator("#lead-in").fill("2.5");
  await p.locator("#lead-out").focus();
  w.check(await w.seesText("Not saved — Lead-in (seconds) must be a whole number."), "a fraction is refused in plain words");
  w.check((await p.locator("#lead-in").inputValue()) === "0", `lead-in shows the stored 0 (${await p.locator("#lead-in").inputValue()})`);
  await p.getByLabel("Auto-reconnect dropped windows").click();
  await until("checkbox save", () => w.calls("set_settings").length > n2);
  await p.locator(".card-saved:not(.is-saving)").waitFor({ timeout: 5000 });
  const sent = w.calls("set_settings").slice(n2).map((c) => c.args.settings);
  w.check(sent.every((d) => Number.isInteger(d.lead_in_secs)) && sent.at(-1).lead_in_secs === 0, `no fraction sent (${sent.map((d) => d.lead_in_secs)})`);
  w.check(!/Couldn't save/.test(await w.text()), "the checkbox saved");
  const about = await p.locator(".set-about").innerText();
  w.check(/^Velto v\d+\.\d+\.\d+/.test(about), `about line ${JSON.stringify(about)}`);
  const subs = await p.locator(".set-storage-sub").allInnerTexts();
  w.check(subs[1] === "Recorded session segments · 0 MB used", `usage line ${subs[1]}`);

  // Hotkey capture.
  const hk = p.locator("#marker-hotkey-btn");
  w.check((await hk.innerText()) === "Ctrl + Shift + T", `hotkey reads ${await hk.innerText()}`);
  await hk.click();
  await until("arming", async () => (await hk.innerText()).startsWith("Press a combo"));
  await w.shot("settings-hotkey-armed.png");
  await p.keyboard.press("KeyK");
  w.check(await w.seesText("Needs Ctrl, Alt or Shift"), "hint for K alone");
  await p.keyboard.press("Control+Shift+KeyK");
  await until("hotkey save", () => w.calls("set_settings").some((c) => c.args.settings.tag_hotkey === "CmdOrCtrl+Shift+K"));
  await until("resume", () => w.calls("resume_marker_hotkey").length === 1);
  const order = w.sent.map((s) => s.cmd).filter((c) => /marker_hotkey|set_settings/.test(c)).slice(-3);
  w.check(JSON.stringify(order) === '["suspend_marker_hotkey","set_settings","resume_marker_hotkey"]', `order ${order}`);
  w.check((await hk.innerText()) === "Ctrl + Shift + K", "shows the new hotkey");
  await hk.click();
  await until("arming 2", async () => (await hk.innerText()).startsWith("Press a combo"));
  await p.keyboard.press("Meta+KeyK");
  await until("super", async () => (await hk.innerText()) === "Super + K");
  w.check(true, "Super + K shown");
  await hk.click();
  await until("arming 3", async () => (await hk.innerText()).startsWith("Press a combo"));
  await p.keyboard.press("F9");
  await until("f9", async () => (await hk.innerText()) === "F9");
  await hk.click();
  await until("arming 4", async () => (await hk.innerText()).startsWith("Press a combo"));
  await w.tab("Library");
  await until("resume after leaving", () => w.calls("resume_marker_hotkey").length === 4);
  w.check(true, "leaving the tab resumes");
  await w.tab("Settings");
  await p.locator("#lead-in").waitFor();

  // Tags: create one, rename, recolour with a bad colour.
  await p.getByRole("button", { name: "Add tag" }).click();
  await p.getByLabel("Tag name", { exact: true }).fill("Setup");
  await p.getByRole("button", { name: "Create tag" }).click();
  await p.getByLabel("Tag name for Setup").waitFor();
  w.check(await w.seesText("0 trades"), "usage 0 trades");
  await p.getByLabel("Tag name for Setup").fill("Setup B");
  await p.getByLabel("Tag name for Setup").press("Enter");
  await p.getByLabel("Tag name for Setup B").waitFor();
  w.check(w.sql("select name from tags").flat().includes("Setup B"), "rename stored");
  await p.getByRole("button", { name: "Change color for Setup B" }).click();
  await p.getByLabel("Custom color for Setup B").fill("#abcd");
  await p.getByLabel("Custom color for Setup B").press("Enter");
  w.check(await w.seesText("Recolor failed — invalid tag color: #abcd"), "bad colour refused");

  // The delete button shows without a hover, and draws no missing glyph (at the window's
  // smallest width).
  await p.setViewportSize({ width: 1200, height: 760 });
  const del = p.getByRole("button", { name: "Delete Setup B", exact: true });
  // Away from the corner where the recolour's notice stands.
  await del.evaluate((b) => b.scrollIntoView({ block: "center" }));
  await p.mouse.move(1, 1);
  const shown = await del.evaluate((b) => {
    let opacity = 1;
    for (let e = b; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { opacity, w: r.width, h: r.height, hit: !!hit && b.contains(hit), icon: !!b.querySelector("svg") };
  });
  w.check(shown.opacity === 1 && shown.hit && shown.w >= 16 && shown.icon, `the tag manager's delete button shows unhovered (${JSON.stringify(shown)})`);
  const boxes = await p.evaluate(missingGlyphs);
  w.check(boxes.length === 0, `Settings: no character drawn as a missing-glyph box (${boxes.join(" ")})`);
  await p.locator(".manage-tags").scrollIntoViewIfNeeded();
  await w.shot("walk-settings-tags-1200.png");
  await del.click();
  w.check(await w.seesText("Used on 0 — delete?", 3000), "pressed, it asks \"Used on 0 — delete?\"");
  await p.getByRole("button", { name: "Cancel delete" }).click();
  await p.setViewportSize({ width: 1600, height: 1000 });

  // Send logs without an intake: stored.
  await p.getByRole("button", { name: "Send logs" }).click();
  await p.getByRole("dialog", { name: "Send logs to Velto?" }).getByRole("button", { name: "Send" }).click();
  await sleep(3000);
  const installId = readFileSync(join(w.data, "install-id"), "utf8").trim();
  w.check(
    await w.seesText(`Logs saved — they'll send automatically once Velto can reach the server. Your ID: ${installId}`),
    "logs stored without an intake",
  );

  await p.evaluate(() => window.scrollTo(0, 0));
  await p.setViewportSize({ width: 1600, height: 4200 });
  await w.shot("settings-velto-full.png");
  await p.evaluate(() => {
    localStorage.setItem("velto.theme", "gruvbox-light");
    document.documentElement.setAttribute("data-theme", "gruvbox-light");
  });
  await sleep(300);
  await w.shot("settings-gruvbox-light-full.png");
  await p.setViewportSize({ width: 1600, height: 1000 });
  await p.getByRole("button", { name: "View release notes" }).click();
  await p.getByRole("dialog", { name: "What's New" }).waitFor();
  await w.shot("whats-new-all.png");
  await p.keyboard.press("Escape");

  // Second start: silent ack; reload shows lead-in 0.
  await w.restart();
  // The program's own view acks first; Chromium's page then finds nothing to do.
  await until("silent ack", () => w.logs().includes("command: ack_whats_new"), 15000);
  w.check(!(await w.page.getByRole("dialog").isVisible()), "no dialog at the second start");
  await w.tab("Settings");
  const p2 = w.page;
  await p2.locator("#lead-in").waitFor();
  w.check((await p2.locator("#lead-in").inputValue()) === "0", "lead-in 0 after restart");
  w.check((await p2.locator("#marker-hotkey-btn").innerText()) === "F9", "hotkey F9 after restart");

  // Written while the program runs: it reads the document again at the next start.
  const setLast = (v) =>
    w.sql(`update settings set value = json_set(value, '$.last_whats_new_version', '${v}', '$.auto_send_crash_reports', json('false')) where key = 'app'`);
  setLast("0.0.55");
  await w.restart();
  const wn = w.page.getByRole("dialog", { name: /^What's New in / });
  await wn.waitFor({ timeout: 15000 });
  const versions = await wn.locator(".wn-version").allInnerTexts();
  w.check(JSON.stringify(versions) === '["0.0.61","0.0.60","0.0.58","0.0.57","0.0.56"]', `versions ${versions}`);
  console.log("title:", await wn.locator(".modal-title").innerText());
  await w.shot("whats-new-prompt.png");
  const acks0 = w.calls("ack_whats_new").length;
  await w.page.keyboard.press("Escape");
  await until("escape ack", () => w.calls("ack_whats_new").length === acks0 + 1);
  w.check(!(await wn.isVisible()), "Escape closes and acks");
  // A killed run with automatic crash reports off: the crash prompt goes first.
  setLast("0.0.55");
  await w.restart({ kill: true });
  await w.page.getByRole("dialog", { name: "Velto didn't close cleanly last time" }).waitFor({ timeout: 15000 });
  await sleep(1500);
  w.check((await w.page.getByRole("dialog", { name: /^What's New/ }).count()) === 0, "no notes beside the crash prompt");
  await w.page.getByRole("button", { name: "Not now" }).click();
  await sleep(500);
  await w.restart();
  await w.page.getByRole("dialog", { name: /^What's New in / }).waitFor({ timeout: 15000 });
  w.check(true, "notes show at the next start");
  const p3 = w.page;
  await p3.keyboard.press("Escape");
  await p3.locator("nav.nav button.nav-tab", { hasText: "Settings" }).click();
  await p3.getByText("Sign-in isn't configured in this build.").waitFor();
  w.check(true, "the account section says sign-in isn't configured");
}, { keepNotice: true });
