import { TABS, type TabId } from "../frame/tabs";
import { useRecordingActive } from "../recording/RecordingProvider";
import { BrandLockup } from "../shared/BrandLockup";
import { UpdateControl } from "../update/UpdateControl";
import { RecordingBadge } from "./RecordingBadge";
import { MarkerButton, MaskToggle, RecordButton, SidecarUpdatePill, SourcePill } from "./navControls";
import "./nav.css";

export interface NavBarProps {
  tab: TabId;
  onChooseTab: (tab: TabId) => void;
}

export function NavBar({ tab, onChooseTab }: NavBarProps) {
  const active = useRecordingActive();
  return (
    <nav className="nav" aria-label="Primary">
      <BrandLockup live={active} />
      <div className="nav-tabs">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            className={`nav-tab${t.id === tab ? " is-current" : ""}`}
            aria-current={t.id === tab ? "page" : undefined}
            onClick={() => onChooseTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="nav-spacer" />
      <div className="nav-actions">
        <MaskToggle />
        <RecordingBadge />
        <RecordButton onChooseTab={onChooseTab} />
        <SourcePill />
        <MarkerButton />
        <UpdateControl variant="pill" recordingActive={active} />
        <SidecarUpdatePill />
      </div>
    </nav>
  );
}
