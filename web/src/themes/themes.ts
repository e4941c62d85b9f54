// The page's themes: one assignment of the style tokens each (tokens.css). The choice lives in
// local storage only; the core never sees it.

export interface ThemeInfo {
  id: string;
  label: string;
  mode: "dark" | "light";
}

export const THEMES: readonly ThemeInfo[] = [
  { id: "velto", label: "Velto", mode: "dark" },
  { id: "catppuccin-mocha", label: "Catppuccin Mocha", mode: "dark" },
  { id: "tokyo-night", label: "Tokyo Night", mode: "dark" },
  { id: "everforest-dark", label: "Everforest", mode: "dark" },
  { id: "gruvbox-dark", label: "Gruvbox", mode: "dark" },
  { id: "kanagawa-wave", label: "Kanagawa Wave", mode: "dark" },
  { id: "one-dark", label: "One Dark", mode: "dark" },
  { id: "cyber-dream", label: "Cyber Dream", mode: "dark" },
  { id: "nord", label: "Nord", mode: "dark" },
  { id: "catppuccin-latte", label: "Catppuccin Latte", mode: "light" },
  { id: "everforest-light", label: "Everforest Light", mode: "light" },
  { id: "gruvbox-light", label: "Gruvbox Light", mode: "light" },
  { id: "kanagawa-lotus", label: "Kanagawa Lotus", mode: "light" },
];

export const DEFAULT_THEME = "velto";
export const THEME_STORAGE_KEY = "velto.theme";

export function isKnownTheme(id: string | null | undefined): id is string {
  return typeof id === "string" && id !== "" && THEMES.some((t) => t.id === id);
}

export function readStoredTheme(): string {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    // Unreadable storage counts as nothing stored.
  }
  return isKnownTheme(stored) ? stored : DEFAULT_THEME;
}

export function applyTheme(id: string): void {
  const theme = isKnownTheme(id) ? id : DEFAULT_THEME;
  document.documentElement.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // The theme still applies for this visit.
  }
}
