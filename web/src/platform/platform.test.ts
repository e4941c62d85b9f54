// @vitest-environment node
import { describe, expect, it } from "vitest";
import { platformWords } from "./platform";

describe("platformWords", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "linux", "Ctrl", "Super", "the file manager", "Linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos", "Cmd", "Cmd", "Finder", "macOS"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", "windows", "Ctrl", "Win", "File Explorer", "Windows"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", "windows", "Ctrl", "Win", "File Explorer", "Windows"],
  ])("%s", (ua, platform, modifier, systemKey, fileManager, systemName) => {
    expect(platformWords(ua)).toEqual({ platform, modifier, systemKey, fileManager, systemName });
  });
});
