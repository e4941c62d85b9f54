// Which release notes a start shows: those newer than the last acknowledged version, up to this one.

import type { ReleaseEntry } from "./releaseNotes";

function parts(v: string): number[] {
  return v.split(".").map((p) => {
    const m = /^\d+/.exec(p);
    return m ? parseInt(m[0], 10) : 0;
  });
}

export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const x = parts(a);
  const y = parts(b);
  const n = Math.max(x.length, y.length);
  for (let i = 0; i < n; i++) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (p < q) return -1;
    if (p > q) return 1;
  }
  return 0;
}

export type WhatsNewPlan = { kind: "ack-silent" } | { kind: "none" } | { kind: "show"; entries: ReleaseEntry[] };

export function planWhatsNew(last: string, current: string, list: readonly ReleaseEntry[]): WhatsNewPlan {
  if (last.trim() === "") return { kind: "ack-silent" };
  if (compareVersions(last, current) >= 0) return { kind: "none" };
  const entries = list
    .filter((e) => compareVersions(e.version, last) > 0 && compareVersions(e.version, current) <= 0)
    .sort((a, b) => compareVersions(b.version, a.version));
  if (entries.length === 0) return { kind: "ack-silent" };
  return { kind: "show", entries };
}
