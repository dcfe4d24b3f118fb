// Builds a test entry into one script that sets `window.QvCore`, for page.addScriptTag.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

export async function coreBundle(entry = join(here, "core-entry.ts")) {
    const out = await build({
        configFile: false,
        logLevel: "silent",
        build: {
            write: false,
            minify: false,
            target: "es2022",
            lib: { entry, formats: ["iife"], name: "QvCore", fileName: "core" },
        },
    });
    const result = Array.isArray(out) ? out[0] : out;
    return result.output.find((o) => o.type === "chunk").code;
}
