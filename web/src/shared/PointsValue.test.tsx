import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DirectionBadge } from "./DirectionBadge";
import { PointsValue } from "./PointsValue";

describe("PointsValue", () => {
  it.each([
    [0, {}, "pnl--flat", "—", "0.0"],
    [-2.25, {}, "pnl--neg", "▼", "\u22122.3"],
    [1.2, {}, "pnl--pos", "▲", "+1.2"],
    [12.345, { decimals: 2 }, "pnl--pos", "▲", "+12.35"],
    [-0.8, { withGlyph: false }, "pnl--neg", null, "\u22120.8"],
    [-3, { decimals: 0 }, "pnl--neg", "▼", "\u22123"],
  ])("%d %j", (points, props, cls, glyph, text) => {
    const { container } = render(<PointsValue points={points} {...props} />);
    const el = container.querySelector(".pnl") as HTMLElement;
    expect(el).toHaveClass("pnl", cls);
    const glyphEl = el.querySelector(".pnl-glyph");
    if (glyph === null) {
      expect(glyphEl).toBeNull();
      expect(el.textContent).toBe(text);
    } else {
      expect(glyphEl).toHaveTextContent(glyph);
      expect(glyphEl).toHaveAttribute("aria-hidden", "true");
      expect(el.textContent).toBe(glyph + text);
    }
  });

  it("gives its title as the accessible label", () => {
    const { getByLabelText } = render(<PointsValue points={1} title="Net points" />);
    expect(getByLabelText("Net points")).toHaveAttribute("title", "Net points");
  });
});

describe("DirectionBadge", () => {
  it.each([
    ["long", "↑", "Long"],
    ["short", "↓", "Short"],
    ["sideways", "↓", "Short"],
  ])("%s", (dir, arrow, word) => {
    const { container } = render(<DirectionBadge dir={dir} />);
    expect(container.textContent).toBe(`${arrow} ${word}`);
    expect(container.querySelector('[aria-hidden="true"]')).toHaveTextContent(arrow);
  });
});
