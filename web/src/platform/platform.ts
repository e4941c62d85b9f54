// The words that differ between the systems the page runs on, chosen from the user agent.

export type Platform = "windows" | "macos" | "linux";

export interface PlatformWords {
  platform: Platform;
  /** The Ctrl modifier's name. */
  modifier: string;
  /** The Super/Windows/Command key's name. */
  systemKey: string;
  fileManager: string;
  systemName: string;
}

const WORDS: Record<Platform, Omit<PlatformWords, "platform">> = {
  windows: { modifier: "Ctrl", systemKey: "Win", fileManager: "File Explorer", systemName: "Windows" },
  macos: { modifier: "Cmd", systemKey: "Cmd", fileManager: "Finder", systemName: "macOS" },
  linux: { modifier: "Ctrl", systemKey: "Super", fileManager: "the file manager", systemName: "Linux" },
};

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes("Macintosh") || userAgent.includes("Mac OS X")) return "macos";
  if (userAgent.includes("Linux") && !userAgent.includes("Android")) return "linux";
  return "windows";
}

export function platformWords(userAgent: string = navigator.userAgent): PlatformWords {
  const platform = platformOf(userAgent);
  return { platform, ...WORDS[platform] };
}
