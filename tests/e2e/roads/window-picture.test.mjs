// What the window itself shows, as the X server holds it (not the web view's own screenshot): right after
// an import on the welcome screen, the main screen, as the page holds it. Where the web engine handed the
// window buffers drawn for a GPU the machine lacks, the window kept the welcome screen (or nothing) for
// seconds after the page had switched; how soon it follows is measured by bench/screen_switch.sh.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import path from "node:path";
import { rendererOf } from "../../../bench/renderer.mjs";
import { road } from "../lib/road.mjs";
import { importAsShown, same, savePicture } from "../lib/window.mjs";

// The machine's GPU render nodes (the program looks further: at their drivers and whether they open).
function renderNodes() {
  try {
    return readdirSync("/dev/dri").filter((n) => n.startsWith("renderD"));
  } catch {
    return [];
  }
}

road("right after an import on the welcome screen the window itself shows the main screen", async (r) => {
  const provider = await r.provider();
  const app = await r.start();
  if (renderNodes().length === 0 && process.env.WEBKIT_DISABLE_DMABUF_RENDERER === undefined) {
    await r.step("without a GPU the web view draws without DMA-BUF buffers", () => assert.match(rendererOf(app.pid), /^without DMA-BUF/));
  }
  const { taken, fresh } = await importAsShown(app, provider, { step: (label, fn) => r.step(label, fn) });
  await r.step("what the window showed is the navigation as drawn afresh", () => {
    const steady = taken.at(-1).picture;
    if (same(steady, fresh)) return;
    savePicture(path.join(r.dir, "shown-last.ppm"), steady);
    savePicture(path.join(r.dir, "fresh.ppm"), fresh);
    assert.fail(`the window's steady picture is not the navigation drawn afresh; see shown-last.ppm and fresh.ppm in ${r.dir}`);
  });
});
