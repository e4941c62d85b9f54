// Small line icons drawn in the text colour: the page's own symbols that the shipped fonts and the
// system's usual ones lack (⏮, 🗑, ⓘ) are drawn here rather than left to font fallback.

const base = {
  width: 14,
  height: 14,
  viewBox: "0 0 16 16",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.5,
  strokeLinecap: "round" as const,
  strokeLinejoin: "round" as const,
  "aria-hidden": true,
};

export function RestartIcon() {
  return (
    <svg {...base}>
      <path d="M3 3v10" />
      <path d="M13 3 6 8l7 5z" />
    </svg>
  );
}

export function TrashIcon() {
  return (
    <svg {...base}>
      <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.8 6.5v5M9.2 6.5v5" />
    </svg>
  );
}

/** A circled "i": the info mark. */
export function InfoIcon() {
  return (
    <svg {...base}>
      <circle cx="8" cy="8" r="6.5" />
      <path d="M8 7.2v4M8 4.8v.01" />
    </svg>
  );
}

export function SpeakerIcon({ muted }: { muted: boolean }) {
  return (
    <svg {...base}>
      <path d="M2.5 6h2.5L8.5 3v10L5 10H2.5z" />
      {muted ? <path d="m11 6 3.5 4M14.5 6 11 10" /> : <path d="M11 5.5a3.5 3.5 0 0 1 0 5M12.8 3.8a6 6 0 0 1 0 8.4" />}
    </svg>
  );
}

export function EyeIcon({ crossed }: { crossed: boolean }) {
  return (
    <svg {...base}>
      <path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z" />
      <circle cx="8" cy="8" r="2" />
      {crossed && <path d="M2.5 13.5 13.5 2.5" />}
    </svg>
  );
}

/** A microphone that names itself: it marks that sound is being recorded. */
export function MicrophoneIcon({ label }: { label: string }) {
  return (
    <svg {...base} aria-hidden={undefined} role="img" aria-label={label}>
      <title>{label}</title>
      <rect x="6" y="2" width="4" height="7.5" rx="2" />
      <path d="M3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2.5M5.5 14.5h5" />
    </svg>
  );
}
