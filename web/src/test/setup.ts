import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { setTransport } from "../bridge/invoke";
import { missingTransport } from "../bridge/transport";

// No test reaches a real core: each installs the fake it needs.
beforeEach(() => {
  setTransport(missingTransport("no core in this test"));
});

afterEach(() => {
  // Pure modules run in the node environment, without a document.
  if (typeof document === "undefined") return;
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
