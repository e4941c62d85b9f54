import { useState } from "react";
import { THEMES, type ThemeInfo, applyTheme, readStoredTheme } from "./themes";

function ThemeCard({ theme, active, onPick }: { theme: ThemeInfo; active: boolean; onPick: () => void }) {
  return (
    // The card carries its own theme, so the theme rules paint it in its colours.
    <button
      type="button"
      className={`theme-card${active ? " is-active" : ""}`}
      data-theme={theme.id}
      aria-pressed={active}
      onClick={onPick}
    >
      <span className="theme-card-top">
        <span className="theme-name">{theme.label}</span>
        {active && (
          <span className="theme-check" aria-hidden="true">
            ✓
          </span>
        )}
      </span>
      <span className="theme-sample">
        <span className="theme-chip">Aa</span>
        <span className="pnl pnl--pos">
          <span className="pnl-glyph">▲</span>+1.2
        </span>
        <span className="pnl pnl--neg">
          <span className="pnl-glyph">▼</span>
          {"\u22120.8"}
        </span>
      </span>
    </button>
  );
}

/** The Appearance section of Settings: pick a theme; it applies at once and is remembered. */
export function Appearance() {
  const [current, setCurrent] = useState(readStoredTheme);
  const pick = (id: string) => {
    setCurrent(id);
    applyTheme(id);
  };
  const groups: [string, ThemeInfo[]][] = [
    ["Dark", THEMES.filter((t) => t.mode === "dark")],
    ["Light", THEMES.filter((t) => t.mode === "light")],
  ];
  return (
    <section className="settings-section appearance" aria-labelledby="appearance-title">
      <h2 id="appearance-title" className="settings-section-title">
        Appearance
      </h2>
      <p className="settings-note">Pick a theme — it applies instantly and is remembered.</p>
      <div className="theme-groups">
        {groups.map(([label, themes]) => (
          <div key={label} role="group" aria-labelledby={`theme-group-${label}`}>
            <div id={`theme-group-${label}`} className="theme-grouplabel">
              {label}
            </div>
            <div className="theme-grid">
              {themes.map((t) => (
                <ThemeCard key={t.id} theme={t} active={t.id === current} onPick={() => pick(t.id)} />
              ))}
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}
