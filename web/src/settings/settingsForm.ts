// The settings form's save rule, kept apart from the view so that it can be tested alone.

import type { Settings, StoragePaths } from "../bridge/types";

export type SaveStatus = "idle" | "saving" | "saved";

export const INVALID_TEXT =
  "Not saved — clip length at least 1s, retention at least 1 day and 1 GB; other values 0 or more.";

export type FolderKey = "raw_footage_root" | "final_clips_root";

// `x >= n` is false for NaN, so a value that is not a number fails every test.
export function boundsOk(s: Settings): boolean {
  return (
    Number.isFinite(s.max_clip_secs) &&
    s.max_clip_secs >= 1 &&
    s.lead_in_secs >= 0 &&
    s.lead_out_secs >= 0 &&
    s.retention_days >= 1 &&
    s.retention_size_gb >= 1
  );
}

/** The number a number input's text stands for; an emptied field is 0. */
export function numberFromInput(text: string): number {
  return text.trim() === "" ? 0 : Number(text);
}

/**
 * Every number field of the form holds a whole number, which the core reads as an integer: a
 * fraction sent would be refused there and take every later save down with it.
 */
export function isWholeInput(text: string): boolean {
  return Number.isInteger(numberFromInput(text));
}

export function notWholeText(label: string): string {
  return `Not saved — ${label} must be a whole number.`;
}

export interface SaverHost {
  /** The form document shown; set before anything else so an edit stays visible. */
  setDoc: (doc: Settings) => void;
  setInvalid: (invalid: boolean) => void;
  setStatus: (status: SaveStatus) => void;
  save: (doc: Settings) => Promise<unknown>;
  onSaveFailed: (error: unknown) => void;
}

/**
 * The whole-document save. The last saved text is the compact JSON of the document as the core
 * sent it plus the edits: key order is the received one, so an unchanged form gives the same text.
 */
export class SettingsSaver {
  private lastSaved = "";

  constructor(public host: SaverHost | null = null) {}

  loaded(doc: Settings): void {
    this.lastSaved = JSON.stringify(doc);
  }

  get lastSavedText(): string {
    return this.lastSaved;
  }

  async commit(doc: Settings): Promise<void> {
    const host = this.host;
    if (!host) return;
    host.setDoc(doc);
    if (!boundsOk(doc)) {
      host.setInvalid(true);
      return;
    }
    host.setInvalid(false);
    const text = JSON.stringify(doc);
    if (text === this.lastSaved) return;
    host.setStatus("saving");
    try {
      await host.save(doc);
    } catch (e) {
      host.setStatus("idle");
      host.onSaveFailed(e);
      return;
    }
    this.lastSaved = text;
    host.setStatus("saved");
  }

  /**
   * The document a folder change sends: the form with the new root, or, while a bound of the form
   * is out of range, the last saved document with the new root, so no out-of-range value leaves.
   */
  folderDocument(form: Settings, key: FolderKey, path: string): Settings {
    const base = boundsOk(form) ? form : (JSON.parse(this.lastSaved) as Settings);
    return { ...base, [key]: path };
  }

  folderSaved(sent: Settings): void {
    this.lastSaved = JSON.stringify(sent);
  }
}

/** The folder a storage row shows: the stored root, else the core's current folder, else the default. */
export function shownRoot(root: string, paths: StoragePaths | null, which: "raw_footage" | "final_clips"): string {
  if (root.trim() !== "") return root;
  if (paths) return paths[which];
  return "Default (app data folder)";
}
