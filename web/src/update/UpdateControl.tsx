import { useUpdate } from "./UpdateProvider";
import "./update.css";

export const BLOCKED_TEXT = "Update ready — finish recording, then install to avoid cutting off the tape";

export interface UpdateControlProps {
  variant: "pill" | "button";
  recordingActive?: boolean;
}

/** The offer of an update: the navigation bar's pill or the sign-in screen's button. */
export function UpdateControl({ variant, recordingActive = false }: UpdateControlProps) {
  const { phase, progress, version, install } = useUpdate();
  if (phase === "idle") return null;

  const installing = phase === "installing";
  // Installing over a running recording would cut it off.
  const blocked = recordingActive && !installing;
  const percent = Math.round(progress * 100);
  let text: string;
  if (installing) text = `Installing… ${percent}%`;
  else if (blocked) text = BLOCKED_TEXT;
  else if (phase === "error") text = "Update failed — retry";
  else text = `Update available — v${version} · Install & restart`;

  const onClick = () => {
    if (!blocked) void install();
  };

  if (variant === "button")
    return (
      <button
        type="button"
        className="btn update-btn"
        disabled={installing}
        aria-disabled={blocked || undefined}
        onClick={onClick}
      >
        {text}
      </button>
    );

  let content = "Update";
  if (installing) content = `${percent}%`;
  else if (phase === "error") content = "Retry";
  return (
    <button
      type="button"
      className={`update-pill${blocked ? " is-blocked" : ""}${installing ? " is-installing" : ""}`}
      title={text}
      disabled={installing}
      aria-disabled={blocked || undefined}
      onClick={onClick}
    >
      <span className="update-pill-dot" aria-hidden="true" />
      {content}
    </button>
  );
}
