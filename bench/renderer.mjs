// The web engine's renderer in the benchmarks. "dmabuf" and "no-dmabuf" force it either way through
// WEBKIT_DISABLE_DMABUF_RENDERER (0 and 1), which the program leaves alone when the environment has it;
// "auto" leaves the choice to the program (no DMA-BUF renderer where no GPU draws). QV_BENCH_RENDERER names
// one for the benchmarks that run one setting.
import { readFileSync } from "node:fs";
import { webProcess } from "./latency.mjs";

const VARIABLE = "WEBKIT_DISABLE_DMABUF_RENDERER";
export const RENDERERS = { auto: undefined, dmabuf: "0", "no-dmabuf": "1" };

// Sets this process's environment (which the programs it starts inherit) for `name`.
export function useRenderer(name = process.env.QV_BENCH_RENDERER ?? "auto") {
  if (!(name in RENDERERS)) throw new Error(`QV_BENCH_RENDERER: ${name} is none of ${Object.keys(RENDERERS).join(", ")}`);
  if (RENDERERS[name] === undefined) delete process.env[VARIABLE];
  else process.env[VARIABLE] = RENDERERS[name];
  return name;
}

// The renderer the program's web process was started with, as its environment says.
export function rendererOf(pid) {
  const environ = readFileSync(`/proc/${webProcess(pid)}/environ`, "latin1").split("\0");
  const value = environ.find((e) => e.startsWith(`${VARIABLE}=`))?.slice(VARIABLE.length + 1);
  return value !== undefined && value !== "0" ? `without DMA-BUF (${VARIABLE}=${value})` : `DMA-BUF (${VARIABLE}${value === undefined ? " unset" : "=0"})`;
}
