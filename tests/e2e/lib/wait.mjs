// Waiting for something that happens on its own time: polls until the check gives a truthy value and
// returns it, or fails saying what did not happen (and, where given, what was last seen). The limits are
// generous on purpose: a wait ends as soon as its state is there, and a slow, busy machine needs the room.
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, check, { timeout = 30000, interval = 100, detail } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) break;
    await sleep(interval);
  }
  let message = `timed out after ${timeout} ms waiting for ${what}`;
  if (last instanceof Error) message += ` (last error: ${last.message})`;
  const extra = detail ? await detail() : "";
  if (extra) message += `\n${extra}`;
  throw new Error(message);
}
