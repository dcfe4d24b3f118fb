// Ending the program as a user does and starting it again on the same folders, so that a road can check
// what one run stored is there in the next.
//
//   await quit(r, app);                       // the tray's quit item, status 0
//   const again = await startAgain(r, app);   // same data, config, cache and temp folders
import assert from "node:assert/strict";
import { TRAY } from "./road.mjs";

export async function quit(r, app) {
  await r.step("quit through the tray", async () => {
    await (await app.tray()).click(TRAY.quit);
    assert.equal(await app.exitStatus(), 0);
  });
}

// Starts the program again on `app`'s folders; the new run keeps its own log and launcher state (pid,
// exit status). `options` as for r.start().
export async function startAgain(r, app, options = {}) {
  // One panel at a time: the earlier run's watcher gives up the watcher's name on the session bus.
  const watcher = app.watcher?.child;
  if (watcher && watcher.exitCode === null && watcher.signalCode === null) {
    const gone = new Promise((resolve) => watcher.once("exit", resolve));
    app.watcher.stop();
    await gone;
  }
  return r.start({
    ...options,
    prepare: async (p) => {
      p.folders = { ...app.folders, state: p.folders.state };
      p.appData = app.appData;
      await options.prepare?.(p);
    },
  });
}
