import { describe, expect, it } from "vitest";
import type { Settings } from "../bridge/types";
import { settingsText } from "../test/coreRecords";
import { deferred } from "../test/fakeCore";
import { type SaveStatus, SettingsSaver, boundsOk, numberFromInput, shownRoot } from "./settingsForm";

const doc = (changes: Partial<Settings> = {}): Settings => ({ ...(JSON.parse(settingsText()) as Settings), ...changes });

function saverWith(save: (d: Settings) => Promise<unknown> = () => Promise.resolve(null)) {
  const log = {
    docs: [] as Settings[],
    invalid: [] as boolean[],
    status: [] as SaveStatus[],
    saved: [] as string[],
    failed: [] as unknown[],
  };
  const saver = new SettingsSaver({
    setDoc: (d) => log.docs.push(d),
    setInvalid: (b) => log.invalid.push(b),
    setStatus: (s) => log.status.push(s),
    save: (d) => {
      log.saved.push(JSON.stringify(d));
      return save(d);
    },
    onSaveFailed: (e) => log.failed.push(e),
  });
  return { saver, log };
}

describe("boundsOk", () => {
  it.each<[string, Partial<Settings>, boolean]>([
    ["the defaults", {}, true],
    ["zero lead-in and lead-out", { lead_in_secs: 0, lead_out_secs: 0 }, true],
    ["negative lead-in", { lead_in_secs: -1 }, false],
    ["negative lead-out", { lead_out_secs: -1 }, false],
    ["max clip of 1", { max_clip_secs: 1 }, true],
    ["max clip of 0", { max_clip_secs: 0 }, false],
    ["infinite max clip", { max_clip_secs: Infinity }, false],
    ["0 retention days", { retention_days: 0 }, false],
    ["0 GB size cap", { retention_size_gb: 0 }, false],
    ["a fraction in range (the core refuses it)", { max_clip_secs: 1.5 }, true],
    ["NaN lead-in", { lead_in_secs: NaN }, false],
    ["NaN retention", { retention_days: NaN }, false],
  ])("%s", (_, changes, ok) => {
    expect(boundsOk(doc(changes))).toBe(ok);
  });

  it("reads an emptied field as 0", () => {
    expect(numberFromInput("")).toBe(0);
    expect(numberFromInput("12")).toBe(12);
    expect(numberFromInput("1.5")).toBe(1.5);
  });
});

describe("SettingsSaver.commit", () => {
  it("sends nothing when the compact JSON equals the last loaded text", async () => {
    const { saver, log } = saverWith();
    const loaded = JSON.parse(settingsText()) as Settings;
    saver.loaded(loaded);
    await saver.commit({ ...loaded });
    expect(log.saved).toEqual([]);
    expect(log.status).toEqual([]);
    expect(log.invalid).toEqual([false]);
  });

  it("keeps the received key order, so an edit changes only its value in the text", async () => {
    const { saver, log } = saverWith();
    // Keys in an order of the core's own, not alphabetical.
    const loaded = JSON.parse('{"max_clip_secs":60,"lead_in_secs":5,"lead_out_secs":5,"retention_days":7,"retention_size_gb":50,"tag_hotkey":"F9"}') as Settings;
    saver.loaded(loaded);
    await saver.commit({ ...loaded, lead_in_secs: 0 });
    expect(log.saved).toEqual([
      '{"max_clip_secs":60,"lead_in_secs":0,"lead_out_secs":5,"retention_days":7,"retention_size_gb":50,"tag_hotkey":"F9"}',
    ]);
    expect(log.status).toEqual(["saving", "saved"]);
    expect(saver.lastSavedText).toBe(log.saved[0]);
    // Back to the saved values: nothing more is sent.
    await saver.commit({ ...loaded, lead_in_secs: 0 });
    expect(log.saved).toHaveLength(1);
  });

  it("refuses a whole document with any bound out of range, whichever key changed", async () => {
    const { saver, log } = saverWith();
    saver.loaded(doc());
    await saver.commit(doc({ max_clip_secs: 0, auto_resume_enabled: false }));
    expect(log.saved).toEqual([]);
    expect(log.invalid).toEqual([true]);
    // The edit stays on screen.
    expect(log.docs.at(-1)?.auto_resume_enabled).toBe(false);
  });

  it("goes back to idle after a failed save and sends the same values again next time", async () => {
    let fail = true;
    const { saver, log } = saverWith(() => (fail ? Promise.reject("invalid settings: max_clip_secs") : Promise.resolve(null)));
    saver.loaded(doc());
    await saver.commit(doc({ max_clip_secs: 1.5 }));
    expect(log.status).toEqual(["saving", "idle"]);
    expect(log.failed).toEqual(["invalid settings: max_clip_secs"]);
    fail = false;
    await saver.commit(doc({ max_clip_secs: 1.5 }));
    expect(log.saved).toHaveLength(2);
    expect(log.status.at(-1)).toBe("saved");
  });

  it("lets two commits be in flight, each recording its own text", async () => {
    const first = deferred();
    const second = deferred();
    const pending = [first, second];
    const { saver, log } = saverWith(() => (pending.shift() as typeof first).promise);
    saver.loaded(doc());
    const a = saver.commit(doc({ lead_in_secs: 3 }));
    const b = saver.commit(doc({ lead_in_secs: 3, auto_rehook_enabled: false }));
    second.resolve(null);
    await b;
    first.resolve(null);
    await a;
    expect(log.saved).toHaveLength(2);
    expect(saver.lastSavedText).toBe(log.saved[0]);
  });
});

describe("SettingsSaver.folderDocument", () => {
  it("sends the form with the new root while the bounds hold", () => {
    const { saver } = saverWith();
    saver.loaded(doc());
    const sent = saver.folderDocument(doc({ lead_in_secs: 9 }), "raw_footage_root", "/mnt/raw");
    expect(sent.lead_in_secs).toBe(9);
    expect(sent.raw_footage_root).toBe("/mnt/raw");
  });

  it("sends the last saved document with the new root while a bound is out of range", () => {
    const { saver } = saverWith();
    saver.loaded(doc({ max_clip_secs: 120 }));
    const sent = saver.folderDocument(doc({ max_clip_secs: 0 }), "final_clips_root", "/mnt/clips");
    expect(sent.max_clip_secs).toBe(120);
    expect(sent.final_clips_root).toBe("/mnt/clips");
    saver.folderSaved(sent);
    expect(saver.lastSavedText).toBe(JSON.stringify(sent));
  });
});

describe("shownRoot", () => {
  const paths = { app_data: "/d", raw_footage: "/d/raw", final_clips: "/d/clips" };
  it.each<[string, typeof paths | null, string]>([
    ["/mnt/raw", paths, "/mnt/raw"],
    ["  ", paths, "/d/raw"],
    ["", null, "Default (app data folder)"],
  ])("root %j", (root, p, shown) => {
    expect(shownRoot(root, p, "raw_footage")).toBe(shown);
  });
});
