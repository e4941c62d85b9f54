// Shell services the page calls directly. Their keys are admitted by the shell's grant for
// the main window; the core's own commands never go through it.

import { type Invoke, invoke as coreInvoke } from "./invoke";
import { readMediaBase } from "../build/buildSettings";
import type { OpenDialogOptions, SaveDialogOptions, UpdateOffer } from "./types";

/**
 * Where the page was served from: the program's velto://, whose clips come from its loopback
 * media server at `mediaBase`, or a test build's loopback bridge.
 */
export function assetUrlFor(location: Pick<Location, "protocol" | "origin">, path: string, mediaBase = ""): string {
  const encoded = encodeURIComponent(path);
  if (location.protocol === "velto:") return mediaBase !== "" ? `${mediaBase}${encoded}` : `asset://localhost/${encoded}`;
  return `${location.origin}/asset/${encoded}`;
}

export function createShellServices(invoke: Invoke, location: () => Pick<Location, "protocol" | "origin">) {
  return {
    /** Opens the address in the default browser (no program named: `with` is left out). */
    openUrl: async (url: string): Promise<void> => {
      await invoke<null>("plugin:opener|open_url", { url });
    },
    /** The chosen path, or null when the user cancelled. */
    openDialog: (options: OpenDialogOptions) =>
      invoke<string | string[] | null>("plugin:dialog|open", { options: Object.freeze(options) }),
    saveDialog: (options: SaveDialogOptions) =>
      invoke<string | null>("plugin:dialog|save", { options: Object.freeze(options) }),
    /** Null when no newer version is offered. */
    checkForUpdate: () => invoke<UpdateOffer | null>("plugin:updater|check", {}),
    /** A URL media elements can load a clip from; only clips inside the asset scope load. */
    assetUrl: (path: string) => assetUrlFor(location(), path, readMediaBase()),
  };
}

export const shell = createShellServices(coreInvoke, () => window.location);
