// What the window itself shows, as the X server holds it (not the web view's own screenshot): right after
// an import on the welcome screen, the main screen, as soon as the page holds it. Where the web engine
// handed the window buffers drawn for a GPU the machine lacks, the window kept the welcome screen (or
// nothing) for seconds after the page had switched.
import assert from "node:assert/strict";
import path from "node:path";
import { road } from "../lib/road.mjs";
import { importAsShown, savePicture } from "../lib/window.mjs";

// How long the window may take to follow the page: a few of the page's frames on a slow machine. The fault
// kept the old picture for 4–7 s.
const WITHIN_MS = 2000;

road("right after an import on the welcome screen the window itself shows the main screen", async (r) => {
  const provider = await r.provider();
  const app = await r.start();
  const { taken, fresh, shown, stale } = await importAsShown(app, provider, { ms: WITHIN_MS, step: (label, fn) => r.step(label, fn) });
  await r.step(`the window showed the navigation within ${WITHIN_MS} ms of the rows`, () => {
    if (shown) return;
    const last = taken.at(-1)?.picture;
    if (last) savePicture(path.join(r.dir, "shown-last.ppm"), last);
    savePicture(path.join(r.dir, "fresh.ppm"), fresh);
    assert.fail(`none of ${taken.length} pictures over ${WITHIN_MS} ms showed it (the last: ${stale(last)}); see shown-last.ppm and fresh.ppm in ${r.dir}`);
  });
});
