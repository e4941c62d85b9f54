/** The product's mark and word as one image, drawn in the text colour. */
export function BrandLockup({ live = false, className = "" }: { live?: boolean; className?: string }) {
  return (
    <svg
      className={`brand-lockup${live ? " is-live" : ""}${className ? ` ${className}` : ""}`}
      viewBox="0 0 236 64"
      role="img"
      aria-label="Velto"
      focusable="false"
    >
      <g className="brand-mark" fill="none" stroke="currentColor" strokeWidth="5" strokeLinecap="square">
        <path d="M6 20 V6 H20" />
        <path d="M44 6 H58 V20" />
        <path d="M58 44 V58 H44" />
        <path d="M20 58 H6 V44" />
      </g>
      {live && <circle className="brand-halo" cx="32" cy="32" r="14.5" />}
      <circle className="brand-dot" cx="32" cy="32" r="14.5" />
      <text className="brand-word" x="80" y="46" fill="currentColor">
        Velto
      </text>
    </svg>
  );
}
