// Journal tag colours: a palette name, or a hex colour chosen by hand.

import type { CSSProperties } from "react";

export const TAG_PALETTE = ["rose", "amber", "lime", "emerald", "sky", "violet", "slate", "pink"] as const;
export type PaletteColor = (typeof TAG_PALETTE)[number];

const HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

export function isHexColor(text: string): boolean {
  return HEX.test(text);
}

function isPaletteColor(text: string): text is PaletteColor {
  return (TAG_PALETTE as readonly string[]).includes(text);
}

/** The CSS value for chips, dots and swatches; anything unknown is drawn in the accent colour. */
export function tagColorCss(color: string): string {
  if (isPaletteColor(color)) return `var(--tag-${color})`;
  if (isHexColor(color)) return color;
  return "var(--accent)";
}

/** The style that hands an element its tag colour. */
export function tagColorStyle(color: string): CSSProperties {
  return { "--tag-c": tagColorCss(color) } as CSSProperties;
}
