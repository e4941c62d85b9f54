import { describe, expect, it } from "vitest";
import { platformWords } from "../platform/platform";
import { type KeyPress, acceleratorFromKey, formatAccelerator, isUsableAccelerator, keyFromCode } from "./accelerator";

const press = (code: string, mods: Partial<Omit<KeyPress, "code">> = {}): KeyPress => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("keyFromCode", () => {
  it.each<[string, string | null]>([
    ["KeyA", "A"],
    ["KeyZ", "Z"],
    ["Digit0", "0"],
    ["Digit9", "9"],
    ["F1", "F1"],
    ["F24", "F24"],
    ["F25", null],
    ["F0", null],
    ["ControlLeft", null],
    ["ShiftRight", null],
    ["Space", null],
    ["Enter", null],
    ["Tab", null],
    ["ArrowUp", null],
    ["Comma", null],
    ["Numpad1", null],
  ])("%s", (code, key) => {
    expect(keyFromCode(code)).toBe(key);
  });
});

describe("acceleratorFromKey", () => {
  it.each<[KeyPress, string | null]>([
    [press("ControlLeft", { ctrlKey: true }), null],
    [press("KeyK", { ctrlKey: true, shiftKey: true }), "CmdOrCtrl+Shift+K"],
    [press("KeyK", { metaKey: true }), "Super+K"],
    [press("Digit1", { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), "CmdOrCtrl+Alt+Shift+Super+1"],
    [press("F9"), "F9"],
    [press("KeyK"), "K"],
  ])("%j", (e, accel) => {
    expect(acceleratorFromKey(e)).toBe(accel);
  });
});

describe("isUsableAccelerator", () => {
  it.each<[string, boolean]>([
    ["", false],
    ["K", false],
    ["F9", true],
    ["Shift+F12", true],
    ["Super+K", true],
    ["Alt+1", true],
    ["CmdOrCtrl+Shift+T", true],
  ])("%j", (accel, ok) => {
    expect(isUsableAccelerator(accel)).toBe(ok);
  });
});

describe("formatAccelerator", () => {
  const LINUX = platformWords("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0");
  const WINDOWS = platformWords("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  const MAC = platformWords("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15");
  it.each<[string, typeof LINUX, string]>([
    ["CmdOrCtrl+Shift+T", LINUX, "Ctrl + Shift + T"],
    ["Super+K", LINUX, "Super + K"],
    ["Super+K", WINDOWS, "Win + K"],
    ["CmdOrCtrl+Shift+T", MAC, "Cmd + Shift + T"],
    ["Super+K", MAC, "Cmd + K"],
    ["", LINUX, "Disabled"],
    ["F9", LINUX, "F9"],
  ])("%j", (accel, words, shown) => {
    expect(formatAccelerator(accel, words)).toBe(shown);
  });
});
