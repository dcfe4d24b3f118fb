import { cpSync, mkdirSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const here = dirname(fileURLToPath(import.meta.url));

// The flag images are served as /flags/<code>.svg straight from the SVG flag set.
function flags(): Plugin {
  let outDir = "";
  return {
    name: "qv-flags",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      const src = join(here, "node_modules/flag-icons/flags/4x3");
      const dst = join(outDir, "flags");
      mkdirSync(dst, { recursive: true });
      for (const name of readdirSync(src)) {
        if (name.endsWith(".svg")) cpSync(join(src, name), join(dst, name));
      }
    },
  };
}

export default defineConfig({
  plugins: [preact(), flags()],
  base: "/",
  build: {
    target: "es2022",
    assetsDir: "assets",
    // No inline data: URLs for scripts or images; every asset is its own file.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
    environment: "node",
    // Dates and texts must not depend on the machine.
    env: { TZ: "UTC", LANG: "ru_RU.UTF-8" },
    // Limits for a slow, busy machine (the long table tests take seconds there); time the tests care
    // about runs on fake timers.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
