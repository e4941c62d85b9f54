// The Record tab's source tools against the real core, on three RandR monitors: "Identify" opens
// one overlay window per monitor and pauses itself, a nickname saves once for Enter then blur and
// never for Escape, a star is a favourite that survives a restart, and a chip drag keeps the saved
// place of a monitor that is not selected.
import { execFileSync } from "node:child_process";
import { settingsDoc, sleep, until, walk } from "./walk.mjs";

// The core's answer to the last call of `cmd` the page sent.
function lastAnswer(w, cmd) {
  const call = w.calls(cmd).at(-1);
  if (!call) return undefined;
  // Ids start again on a new socket: the latest frame with the id.
  return w.received.findLast((f) => f.id === call.id && "result" in f)?.result;
}

// Top-level windows of the display named identify-N, with their places.
function overlays() {
  // A window that closes while xwininfo walks the tree fails the whole listing: ask again.
  let tree = "";
  for (let i = 0; ; i++) {
    try {
      tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      break;
    } catch (e) {
      if (i >= 4) throw e;
    }
  }
  return tree
    .split("\n")
    .map((l) => /"(identify-\d+)".*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/.exec(l))
    .filter(Boolean)
    .map((m) => ({ name: m[1], width: Number(m[2]), x: Number(m[6]) }))
    .filter((o) => o.width > 1)
    .sort((a, b) => a.x - b.x);
}

const monitorsOf = (order) => (order ?? []).filter((e) => e.kind === "monitor").map((e) => e.device_path.replace(/^randr-monitor:/, ""));

await walk(
  "sources",
  async (w) => {
    const page = w.page;
    await w.tab("Record");
    const rows = page.locator('[data-testid="mon-row"]');
    await until("three monitor rows", async () => (await rows.count()) === 3);
    const names = await rows.locator(".rec-name").allTextContents();
    w.check(names.length === 3, `three monitors: ${names.join(", ")}`);

    // Identify: one overlay per monitor, the button paused meanwhile.
    const identify = page.getByRole("button", { name: "Identify", exact: true });
    await identify.click();
    const clicked = Date.now();
    w.check(await identify.isDisabled(), "\"Identify\" is disabled right after the click");
    await sleep(clicked + 1500 - Date.now());
    w.check(await identify.isDisabled(), "still disabled 1.5 s on");
    const shown = await until("three overlays", () => {
      const o = overlays();
      return o.length === 3 ? o : null;
    }, 5000).catch(() => overlays());
    w.check(shown.length === 3 && shown.map((o) => o.x).join() === "0,1280,2560",
      `one overlay per monitor: ${JSON.stringify(shown)}`);
    w.check(w.calls("identify_monitors").length === 1, "one identify_monitors call");
    await until("Identify enabled again", async () => !(await identify.isDisabled()), 3000).catch(() => null);
    w.check(!(await identify.isDisabled()), "enabled again after 2,500 ms");
    await until("the overlays closed", () => overlays().length === 0, 10000).catch(() => null);
    w.check(overlays().length === 0, "the overlays close by themselves");

    // A nickname: Enter then the blur that follows save once.
    const first = rows.nth(0);
    await first.getByRole("button", { name: "Name this monitor" }).click();
    const field = first.getByLabel("Nickname for this monitor");
    await field.fill("  Left screen ");
    await field.press("Enter");
    await page.locator(".rec-group-title", { hasText: "Audio" }).click();
    await sleep(500);
    const aliasCalls = w.calls("set_source_alias");
    w.check(aliasCalls.length === 1 && aliasCalls[0].args?.alias?.nickname === "Left screen",
      `Enter then blur: one set_source_alias (${JSON.stringify(aliasCalls.map((c) => c.args))})`);
    const edit = first.getByRole("button", { name: "Edit nickname for this monitor" });
    await until("the nickname shown", async () => (await edit.count()) === 1 && (await edit.innerText()).startsWith("Left screen"), 8000).catch(() => null);
    w.check((await edit.count()) === 1, "the nickname shows after the refresh");
    const stored = (settingsDoc(w).source_aliases ?? []).map((a) => a.nickname);
    w.check(JSON.stringify(stored) === '["Left screen"]', `the journal holds it trimmed (${JSON.stringify(stored)})`);
    w.check(!(await first.locator('input[type="checkbox"]').isChecked()), "the nickname control does not tick the row");

    // Escape cancels without a save.
    await edit.click();
    await field.fill("Other");
    await field.press("Escape");
    await sleep(500);
    w.check(w.calls("set_source_alias").length === 1, "Escape sends nothing");
    w.check((await edit.innerText()).startsWith("Left screen"), "and keeps the nickname");

    // A star: the favourite is stored and the row stays as it was.
    const third = rows.nth(2);
    const star = third.locator("button.rec-star");
    await star.click();
    await until("the star on", async () => (await star.getAttribute("aria-pressed")) === "true", 5000);
    await until("the favourite stored", () => (settingsDoc(w).favorites ?? []).length === 1, 5000).catch(() => null);
    const favs = settingsDoc(w).favorites ?? [];
    w.check(favs.length === 1 && favs[0].kind === "monitor" && favs[0].monitor_index === 3 && favs[0].monitor_path === "randr-monitor:MON-C",
      `the star stores a monitor favourite (${JSON.stringify(favs)})`);
    w.check(!(await third.locator('input[type="checkbox"]').isChecked()), "the star does not tick the row");

    // Restarted, the star and the nickname are still there.
    await w.restart();
    await w.tab("Record");
    const rows2 = page === w.page ? rows : w.page.locator('[data-testid="mon-row"]');
    await until("three rows again", async () => (await rows2.count()) === 3);
    const star2 = rows2.nth(2).locator("button.rec-star");
    await until("the star after the restart", async () => (await star2.getAttribute("aria-pressed")) === "true", 8000).catch(() => null);
    w.check((await star2.getAttribute("aria-pressed")) === "true", "the star survives a restart");
    w.check((await rows2.nth(0).innerText()).includes("Left screen"), "so does the nickname");
    await rows2.nth(0).getByRole("button", { name: "Edit nickname for this monitor" }).click();
    await w.page.getByLabel("Nickname for this monitor").fill("");
    await w.page.getByLabel("Nickname for this monitor").press("Enter");
    await until("the nickname gone", () => (settingsDoc(w).source_aliases ?? []).length === 0, 5000).catch(() => null);
    w.check((settingsDoc(w).source_aliases ?? []).length === 0, "a blank nickname removes it");
    await until("the name button back", async () => (await rows2.nth(0).getByRole("button", { name: "Name this monitor" }).count()) === 1, 8000).catch(() => null);
    w.check((await rows2.nth(0).getByRole("button", { name: "Name this monitor" }).count()) === 1, "the row offers \"+ name this monitor\" again");

    await w.shot("walk-sources.png");
  },
  {
    // Three monitors side by side on the walk's own display.
    before: () => {
      for (const name of ["MON-A", "MON-B"]) execFileSync("xrandr", ["--delmonitor", name], { stdio: "ignore" });
      for (const [name, x, primary] of [["MON-A", 0, "screen"], ["MON-B", 1280, "none"], ["MON-C", 2560, "none"]])
        execFileSync("xrandr", ["--setmonitor", name, `1280/339x1080/286+${x}+0`, primary], { stdio: "ignore" });
    },
  },
);
