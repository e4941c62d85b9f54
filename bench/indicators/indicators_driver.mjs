// What the program's own WebKitGTK page costs while the Library is shown: the page process's CPU
// over one window of idle (the anchor: the list's polls), then of recording both test monitors
// (the recording indicators pulse, the timer ticks), of recording with the page's animations held
// still by the page's own rule (so the pulses' share is the difference), and of recording with the
// window iconified. Prints one line "FIGURES {json}", each a share of one core in percent, for
// indicators_bench.
//   node indicators_driver.mjs VELTO WEB_DIR SHOT_DIR [SECONDS]
// Needs the test services (scripts/with-test-services), Chromium and playwright-core: the walks'
// kit starts the program, and its Chromium page starts the recording.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const walks = join(fileURLToPath(new URL(".", import.meta.url)), "../../src/tests/walks/walk.mjs");
const { sleep, until, walk } = await import(walks);
const secs = Number(process.argv[5] ?? 60);
const ticksPerSec = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// utime + stime of every WebKitWebProcess under `root`, in clock ticks.
function webProcessTicks(root) {
  const parent = new Map();
  const stat = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name sits in parentheses and may hold blanks.
      const close = text.lastIndexOf(")");
      const comm = text.slice(text.indexOf("(") + 1, close);
      const f = text.slice(close + 2).split(" ");
      parent.set(Number(name), Number(f[1]));
      stat.set(Number(name), { comm, ticks: Number(f[11]) + Number(f[12]) });
    } catch {
      /* ended meanwhile */
    }
  }
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let ticks = 0;
  let found = 0;
  for (const [pid, s] of stat)
    if (s.comm.startsWith("WebKitWebProces") && under(pid)) {
      ticks += s.ticks;
      found += 1;
    }
  if (found === 0) throw new Error("no WebKitWebProcess under the program");
  return ticks;
}

async function corePercent(w, what) {
  const root = w.app().pid;
  const before = webProcessTicks(root);
  const t0 = Date.now();
  await sleep(secs * 1000);
  const used = (webProcessTicks(root) - before) / ticksPerSec;
  const pct = (100 * used) / ((Date.now() - t0) / 1000);
  console.log(`note: ${what}: ${pct.toFixed(1)} % of a core over ${secs} s`);
  return pct;
}

const own = async (w, script) => {
  const answer = await w.inOwnWindow(script, 60000);
  return answer.startsWith("ok ") ? answer.slice(3).trim() : answer;
};
const windowId = () => execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Velto$"], { encoding: "utf8" }).split("\n")[0];

await walk("indicators", async (w) => {
  await until("the own window's Library", async () => {
    const shown = await own(w, "([...document.querySelectorAll('button')].find(b => b.textContent === 'Got it')?.click(), !!document.querySelector('.lib-stats'))");
    return shown === "true";
  }, 90000);
  await sleep(3000);
  const idle = await corePercent(w, "idle, Library shown");

  await w.startRecording();
  // The Chromium page goes, so that only the own window reads the core.
  await w.page.goto("about:blank");
  await until("REC in the own window", async () => (await own(w, "!!document.querySelector('.rec--recording')")) === "true", 20000);
  await own(w, "(document.querySelector('nav.nav button.nav-tab').click(), true)");
  const recording = await corePercent(w, "recording, Library shown");
  // The rule the page applies while hidden, applied while shown: everything but the pulses.
  await own(w, "(document.documentElement.setAttribute('data-page-hidden', ''), true)");
  const held = await corePercent(w, "recording, animations held");
  await own(w, "(document.documentElement.removeAttribute('data-page-hidden'), true)");

  // Unmapped behind GTK's back is what an iconify looks like without a window manager.
  const id = windowId();
  execFileSync("xdotool", ["windowunmap", id]);
  await until("the page hidden", async () => (await own(w, "document.visibilityState")) === '"hidden"', 10000).catch(() => {});
  console.log(`note: iconified, the page reads ${await own(w, "document.visibilityState")}`);
  const iconified = await corePercent(w, "recording, window iconified");
  execFileSync("xdotool", ["windowmap", id]);
  await until("the page shown", async () => (await own(w, "document.visibilityState")) === '"visible"', 10000).catch(() => {});

  const figures = { idle_pct: idle, recording_pct: recording, held_pct: held, pulses_pct: recording - held, iconified_pct: iconified };
  console.log(`FIGURES ${JSON.stringify(figures)}`);
  const page = await w.reopen();
  await page.locator("nav.nav button", { hasText: "■ Stop" }).click();
  await page.getByText("Recording stopped").first().waitFor({ timeout: 15000 });
}, { ownWindow: true });
