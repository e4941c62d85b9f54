// @vitest-environment node
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";

// The overlay page stands alone: its inline script runs here in a window of its own.
const html = readFileSync(join(import.meta.dirname, "..", "..", "identify.html"), "utf8");

function load(query: string, global?: unknown, userAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15") {
  const timers: [() => void, number][] = [];
  const dom = new JSDOM(html, {
    url: `velto://app/identify.html${query}`,
    runScripts: "dangerously",
    beforeParse(window) {
      Object.defineProperty(window.navigator, "userAgent", { get: () => userAgent });
      if (global !== undefined) (window as unknown as { __IDENTIFY_N: unknown }).__IDENTIFY_N = global;
      window.setTimeout = ((fn: () => void, ms: number) => {
        timers.push([fn, ms]);
        return 0;
      }) as typeof window.setTimeout;
    },
  });
  const doc = dom.window.document;
  return { doc, timers, numeral: () => doc.getElementById("n")?.textContent };
}

describe("identify.html", () => {
  it.each([
    ["?n=5", 3, "3"],
    ["?n=5", 0, "0"],
    ["?n=", undefined, ""],
    ["", undefined, "?"],
    ["?n=2", null, "2"],
    ["?n=%3Cb%3E", undefined, "<b>"],
    ["", "<b>x</b>", "<b>x</b>"],
  ])("query %j with the window value %j shows %j", (query, global, shown) => {
    const { doc, numeral } = load(query, global);
    expect(numeral()).toBe(shown);
    // Markup is shown as text, never built.
    expect(doc.querySelector("#n b")).toBeNull();
  });

  it("hides the body at 2,600 ms", () => {
    const { doc, timers } = load("?n=1");
    expect(timers.map(([, ms]) => ms)).toEqual([2600]);
    expect(doc.body.style.visibility).toBe("");
    timers[0]?.[0]();
    expect(doc.body.style.visibility).toBe("hidden");
  });

  it("fades the numeral out over 2.5 s and stays transparent except on a Mac", () => {
    expect(html).toMatch(/animation: flash 2\.5s ease forwards/);
    expect(load("?n=1").doc.documentElement.style.backgroundColor).toBe("");
    const mac = load("?n=1", undefined, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15");
    expect(mac.doc.documentElement.style.backgroundColor).toBe("rgb(10, 14, 12)");
  });
});
