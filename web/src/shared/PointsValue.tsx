interface PointsValueProps {
  points: number;
  withGlyph?: boolean;
  decimals?: number;
  title?: string;
}

/** A signed points figure: ▲ +1.2 for a gain, ▼ −0.8 (U+2212) for a loss, — 0.0 when flat. */
export function PointsValue({ points, withGlyph = true, decimals = 1, title }: PointsValueProps) {
  const tone = points > 0 ? "pos" : points < 0 ? "neg" : "flat";
  const glyph = tone === "pos" ? "▲" : tone === "neg" ? "▼" : "—";
  const sign = tone === "pos" ? "+" : tone === "neg" ? "\u2212" : "";
  return (
    <span className={`pnl pnl--${tone}`} title={title} aria-label={title}>
      {withGlyph && (
        <span className="pnl-glyph" aria-hidden="true">
          {glyph}
        </span>
      )}
      {sign}
      {Math.abs(points).toFixed(decimals)}
    </span>
  );
}
