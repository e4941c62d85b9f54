// @vitest-environment node
import { describe, expect, it } from "vitest";
import { readBuildSettings, signInConfigured } from "./buildSettings";

const win = (value: unknown) => ({ __VELTO_BUILD__: value }) as unknown as Window;

describe("build settings", () => {
  it.each([
    [undefined, { authUrl: "", authKey: "", siteUrl: "" }, false],
    ["not a record", { authUrl: "", authKey: "", siteUrl: "" }, false],
    [{ authUrl: "https://abc.auth.test", authKey: 5, siteUrl: "https://velto.test" }, { authUrl: "https://abc.auth.test", authKey: "", siteUrl: "https://velto.test" }, false],
    [{ authUrl: "http://127.0.0.1:5555", authKey: "sb_publishable_x", siteUrl: "" }, { authUrl: "http://127.0.0.1:5555", authKey: "sb_publishable_x", siteUrl: "" }, true],
  ])("%j", (value, settings, configured) => {
    expect(readBuildSettings(win(value))).toEqual(settings);
    expect(signInConfigured(readBuildSettings(win(value)))).toBe(configured);
  });
});
