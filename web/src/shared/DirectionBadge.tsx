import type { Direction } from "../bridge/types";

export function DirectionBadge({ dir }: { dir: Direction | string }) {
  const long = dir === "long";
  return (
    <span className={`dir-badge dir-badge--${long ? "long" : "short"}`}>
      <span aria-hidden="true">{long ? "↑" : "↓"}</span> {long ? "Long" : "Short"}
    </span>
  );
}
