export type TabId = "library" | "timeline" | "record" | "integrations" | "settings";

/** The tabs in the order of the navigation bar. */
export const TABS: readonly { id: TabId; label: string }[] = [
  { id: "library", label: "Library" },
  { id: "timeline", label: "Timeline" },
  { id: "record", label: "Record" },
  { id: "integrations", label: "Integrations" },
  { id: "settings", label: "Settings" },
];
