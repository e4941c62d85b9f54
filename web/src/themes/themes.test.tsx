import { readFileSync } from "node:fs";
import { join } from "node:path";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Appearance } from "./Appearance";
import { THEMES, applyTheme, isKnownTheme, readStoredTheme } from "./themes";

const css = readFileSync(join(import.meta.dirname, "tokens.css"), "utf8");

// Every theme's colour tokens: scheme, bg, surface, surface-2, border, text, text-muted, accent,
// accent-fg, positive, negative, warn.
const VALUES: Record<string, string[]> = {
  velto: ["dark", "#121417", "#191c21", "#1f232a", "#2a2f37", "#d9dee4", "#8a929c", "#2fe0bd", "#0a130d", "#2fe0bd", "#f0545c", "#e8a33d"],
  "catppuccin-mocha": ["dark", "#181825", "#1e1e2e", "#313244", "#2c2d40", "#cdd6f4", "#a6adc8", "#89b4fa", "#11111b", "#a6e3a1", "#f38ba8", "#f9e2af"],
  "tokyo-night": ["dark", "#16161e", "#1a1b26", "#292e42", "#25283b", "#c0caf5", "#a9b1d6", "#7aa2f7", "#16161e", "#9ece6a", "#f7768e", "#e0af68"],
  "everforest-dark": ["dark", "#2d353b", "#343f44", "#3d484d", "#455258", "#d3c6aa", "#a1aca4", "#7fbbb3", "#2d353b", "#a7c080", "#ea9193", "#dbbc7f"],
  "gruvbox-dark": ["dark", "#1d2021", "#282828", "#3c3836", "#3a3735", "#ebdbb2", "#a89984", "#83a598", "#1d2021", "#b8bb26", "#fb5e4b", "#fabd2f"],
  "kanagawa-wave": ["dark", "#1f1f28", "#2a2a37", "#363646", "#34344a", "#dcd7ba", "#9d9883", "#7e9cd8", "#1f1f28", "#98bb6c", "#e56e7b", "#e6c384"],
  "one-dark": ["dark", "#21252b", "#282c34", "#2c313a", "#3b4048", "#abb2bf", "#92979f", "#61afef", "#21252b", "#98c379", "#e27880", "#e5c07b"],
  "cyber-dream": ["dark", "#0b0f1a", "#121829", "#1b2540", "#24314f", "#e6f0ff", "#8aa0c8", "#4cc9f0", "#06121f", "#00e5a0", "#ff5d8f", "#ffcf5c"],
  nord: ["dark", "#2e3440", "#3b4252", "#434c5e", "#3f4859", "#d8dee9", "#8b93a5", "#88c0d0", "#2e3440", "#a3be8c", "#bf616a", "#ebcb8b"],
  "catppuccin-latte": ["light", "#e6e9ef", "#eff1f5", "#dce0e8", "#ccd0da", "#4c4f69", "#5c5e71", "#1e66f5", "#ffffff", "#2c6f1e", "#c20e35", "#895712"],
  "everforest-light": ["light", "#fdf6e3", "#f4f0d9", "#efebd4", "#e6e2cc", "#5c6a72", "#5e695d", "#3a94c5", "#fdf6e3", "#626f01", "#b33d3b", "#835e00"],
  "gruvbox-light": ["light", "#f9f5d7", "#fbf1c7", "#ebdbb2", "#d5c4a1", "#3c3836", "#655b52", "#076678", "#fbf1c7", "#635f0b", "#9d0006", "#83550e"],
  "kanagawa-lotus": ["light", "#f2ecbc", "#ebe3b7", "#e4d9a3", "#d9cf9c", "#545464", "#605d52", "#4d699b", "#f2ecbc", "#506338", "#a33444", "#8d4b00"],
};
const COLOUR_TOKENS = ["color-scheme", "--bg", "--surface", "--surface-2", "--border", "--text", "--text-muted", "--accent", "--accent-fg", "--positive", "--negative", "--warn"];
const TAG_TOKENS = ["--tag-rose", "--tag-amber", "--tag-lime", "--tag-emerald", "--tag-sky", "--tag-violet", "--tag-slate", "--tag-pink"];
const DEFAULT_TAGS = ["#ff6f61", "#ffb23c", "#84cc16", "#16c79a", "#22b8e8", "#9b6cff", "#5b6470", "#ec4899"];
const LATTE_TAGS = ["#e11d48", "#b45309", "#4d7c0f", "#047857", "#0369a1", "#6d28d9", "#475569", "#be185d"];

/** The declarations of the one rule whose selector names exactly this theme. */
function declarations(id: string): Map<string, string> {
  const selector = id === "velto" ? ':root,\n[data-theme="velto"]' : `[data-theme="${id}"]`;
  const start = css.indexOf(`${selector} {`);
  expect(start, `rule for ${id}`).toBeGreaterThanOrEqual(0);
  const body = css.slice(css.indexOf("{", start) + 1, css.indexOf("}", start));
  return new Map(
    body
      .split(";")
      .map((d) => d.trim())
      .filter(Boolean)
      .map((d) => [d.slice(0, d.indexOf(":")).trim(), d.slice(d.indexOf(":") + 1).trim()]),
  );
}

describe("theme tokens", () => {
  it("lists 13 themes, nine dark then four light", () => {
    expect(THEMES.map((t) => t.id)).toEqual(Object.keys(VALUES));
    expect(THEMES.filter((t) => t.mode === "dark")).toHaveLength(9);
    THEMES.forEach((t) => expect(t.mode).toBe(VALUES[t.id]?.[0]));
  });

  it.each(Object.entries(VALUES))("%s sets exactly its tokens", (id, values) => {
    const d = declarations(id);
    const expected = new Map(COLOUR_TOKENS.map((t, i) => [t, values[i] as string]));
    if (id === "velto") {
      expected.set("--rec", "#e5484d");
      TAG_TOKENS.forEach((t, i) => expected.set(t, DEFAULT_TAGS[i] as string));
    }
    if (id === "catppuccin-latte") TAG_TOKENS.forEach((t, i) => expected.set(t, LATTE_TAGS[i] as string));
    expect(d).toEqual(expected);
  });

  it("derives the soft tokens wherever a theme is set, so cards mix their own colours", () => {
    expect(css).toContain(":root,\n[data-theme] {\n  --hover: var(--surface-2);\n  --accent-soft: color-mix(in srgb, var(--accent) 16%, transparent);");
  });

  it("the computed background follows data-theme", () => {
    const style = document.createElement("style");
    style.textContent = css;
    document.head.append(style);
    try {
      const bg = () => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
      applyTheme("velto");
      expect(bg()).toBe("#121417");
      applyTheme("nord");
      expect(bg()).toBe("#2e3440");
    } finally {
      style.remove();
    }
  });
});

describe("stored theme", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [null, "velto"],
    ["nord", "nord"],
    ["solarized", "velto"],
    ["NORD", "velto"],
    ["", "velto"],
  ])("stored %j reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("velto.theme", stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it("an unknown stored id loads as velto and is rewritten", () => {
    localStorage.setItem("velto.theme", "midnight-2019");
    applyTheme(readStoredTheme());
    expect(document.documentElement.dataset.theme).toBe("velto");
    expect(localStorage.getItem("velto.theme")).toBe("velto");
  });

  it("applyTheme refuses unknown ids", () => {
    applyTheme("bogus");
    expect(document.documentElement.dataset.theme).toBe("velto");
    expect(isKnownTheme("bogus")).toBe(false);
    expect(isKnownTheme("gruvbox-light")).toBe(true);
  });

  it("a throwing local storage still themes", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "QuotaExceededError");
    });
    expect(readStoredTheme()).toBe("velto");
    applyTheme(readStoredTheme());
    expect(document.documentElement.dataset.theme).toBe("velto");
    applyTheme("nord");
    expect(document.documentElement.dataset.theme).toBe("nord");
  });
});

describe("Appearance", () => {
  it("shows the themes in two groups, each card in its own theme, the current one pressed", () => {
    localStorage.setItem("velto.theme", "tokyo-night");
    render(<Appearance />);
    expect(screen.getByText("Pick a theme — it applies instantly and is remembered.")).toBeInTheDocument();
    const dark = screen.getByRole("group", { name: "Dark" });
    const light = screen.getByRole("group", { name: "Light" });
    const names = (g: HTMLElement) => [...g.querySelectorAll(".theme-card")].map((c) => c.getAttribute("data-theme"));
    expect(names(dark)).toEqual(THEMES.filter((t) => t.mode === "dark").map((t) => t.id));
    expect(names(light)).toEqual(["catppuccin-latte", "everforest-light", "gruvbox-light", "kanagawa-lotus"]);
    const current = screen.getByRole("button", { pressed: true });
    expect(current).toHaveAttribute("data-theme", "tokyo-night");
    expect(current).toHaveClass("theme-card", "is-active");
    expect(current.querySelector(".theme-check")).toHaveAttribute("aria-hidden", "true");
    expect(current.querySelector(".theme-sample")).toHaveTextContent("Aa▲+1.2▼\u22120.8");
  });

  it("a click applies and remembers the theme", async () => {
    render(<Appearance />);
    await userEvent.click(screen.getByRole("button", { name: /Gruvbox Light/ }));
    expect(document.documentElement.dataset.theme).toBe("gruvbox-light");
    expect(localStorage.getItem("velto.theme")).toBe("gruvbox-light");
    expect(screen.getByRole("button", { pressed: true })).toHaveAttribute("data-theme", "gruvbox-light");
    expect(screen.getAllByRole("button", { pressed: false })).toHaveLength(12);
  });
});
