// Marker hotkey texts: "CmdOrCtrl+Alt+Shift+Super+K". Keys are read by their physical code, so
// the stored letter does not depend on the keyboard layout.

import type { PlatformWords } from "../platform/platform";

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function keyFromCode(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1] as string;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1] as string;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return null;
}

export function acceleratorFromKey(e: KeyPress): string | null {
  const key = keyFromCode(e.code);
  if (key === null) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("CmdOrCtrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  parts.push(key);
  return parts.join("+");
}

const MODIFIERS = new Set(["CmdOrCtrl", "Alt", "Shift", "Super"]);

export function isUsableAccelerator(accel: string): boolean {
  if (accel === "") return false;
  const parts = accel.split("+");
  const last = parts[parts.length - 1] as string;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(last)) return true;
  return parts.slice(0, -1).some((p) => MODIFIERS.has(p));
}

export function formatAccelerator(accel: string, words: Pick<PlatformWords, "modifier" | "systemKey">): string {
  if (accel === "") return "Disabled";
  return accel
    .split("+")
    .map((p) => (p === "CmdOrCtrl" ? words.modifier : p === "Super" ? words.systemKey : p))
    .join(" + ");
}
