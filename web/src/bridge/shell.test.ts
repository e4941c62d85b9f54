// @vitest-environment node
import { describe, expect, it } from "vitest";
import { installFakeCore } from "../test/fakeCore";
import { assetUrlFor, shell } from "./shell";

describe("shell services", () => {
  it("opens an address through the opener with no program named", async () => {
    const core = installFakeCore({ "plugin:opener|open_url": () => null });
    await shell.openUrl("https://example.test/docs?a=1#x");
    expect(core.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://example.test/docs?a=1#x" } }]);
  });

  it("passes dialog options through, frozen first", async () => {
    const core = installFakeCore({ "plugin:dialog|open": () => "/data/clips", "plugin:dialog|save": () => null });
    const folder = { directory: true, multiple: false };
    await expect(shell.openDialog(folder)).resolves.toBe("/data/clips");
    expect(Object.isFrozen(folder)).toBe(true);
    const save = { defaultPath: "velto-trades-2025-03-14.csv", filters: [{ name: "CSV", extensions: ["csv"] }] };
    await expect(shell.saveDialog(save)).resolves.toBeNull();
    expect(core.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: folder } },
      { cmd: "plugin:dialog|save", args: { options: save } },
    ]);
    expect(core.calls[1]?.args.options).toBe(save);
  });

  it("asks the updater with an empty record", async () => {
    const offer = { version: "0.0.62", currentVersion: "0.0.61", date: null, body: "notes" };
    const core = installFakeCore({ "plugin:updater|check": () => offer });
    await expect(shell.checkForUpdate()).resolves.toEqual(offer);
    expect(core.calls).toEqual([{ cmd: "plugin:updater|check", args: {} }]);
  });

  it.each([
    ["velto:", "null", "/home/ann/.local/share/Velto/clips/t 1/monitor-1.mp4", "http://127.0.0.1:40555/tok/", "http://127.0.0.1:40555/tok/%2Fhome%2Fann%2F.local%2Fshare%2FVelto%2Fclips%2Ft%201%2Fmonitor-1.mp4"],
    ["velto:", "null", "/tmp/c/m.mp4", "", "asset://localhost/%2Ftmp%2Fc%2Fm.mp4"],
    ["http:", "http://127.0.0.1:40123", "/tmp/c/a#b.mp4", "", "http://127.0.0.1:40123/asset/%2Ftmp%2Fc%2Fa%23b.mp4"],
  ])("assetUrl on %s", (protocol, origin, path, mediaBase, url) => {
    expect(assetUrlFor({ protocol, origin }, path, mediaBase)).toBe(url);
  });
});
