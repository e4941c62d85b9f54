import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

// Tests read dates and numbers in one locale and one zone whatever the machine says; the
// workers inherit these.
process.env.TZ = "America/New_York";
process.env.LANG = "en_US.UTF-8";
process.env.LC_ALL = "en_US.UTF-8";

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The program embeds every file of dist; source maps would only double its size.
    sourcemap: false,
    rolldownOptions: {
      input: {
        main: resolve(root, "index.html"),
        identify: resolve(root, "identify.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The machine is shared (four jobs at most), and a loaded one runs a test several times
    // slower: a test that runs out of time keeps acting on the next test's document.
    maxWorkers: 4,
    testTimeout: 20_000,
  },
});
