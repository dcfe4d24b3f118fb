// The JSON text of a long store write's arguments, made in a worker (store_worker.ts): escaping the list's
// tens of millions of characters on the page's thread holds the window for most of a second. The text goes
// to the worker in parts, each posted when the worker has taken the last, so that no one copy holds the page
// long; the answer comes back whole, and a message of its own after it lets the page send it in a task
// apart from the one that took it in.
import type { WorkerLike } from "./import_client";
import type { ArgsPart, ArgsReply } from "./store_args";

/** The characters of one part handed to the worker (a few milliseconds of copying). */
export const PART_CHARS = 1 << 20;

let workerRefused = false;

/**
 * The JSON text of `{ key, value }` made in a worker; null where none starts (then the caller sends the
 * arguments as they are). Rejects when the worker fails on the way.
 */
export function args_text_off_page(
  key: string,
  value: string,
  make: () => WorkerLike | null = make_worker,
): Promise<string> | null {
  if (workerRefused) return null;
  let made: WorkerLike | null;
  try {
    made = make();
  } catch {
    made = null;
  }
  if (!made) return null;
  const worker = made;
  return new Promise<string>((resolve, reject) => {
    let at = 0;
    let heard = false;
    let args: string | null = null;
    const next = () => {
      const part = value.slice(at, at + PART_CHARS);
      at += PART_CHARS;
      worker.postMessage({ key, part, last: at >= value.length } satisfies ArgsPart);
    };
    worker.onmessage = (e) => {
      heard = true;
      const m = e.data as ArgsReply;
      if ("more" in m) return next();
      if ("args" in m) {
        args = m.args;
        return;
      }
      worker.terminate();
      if (args === null) reject(new Error("no arguments text"));
      else resolve(args);
    };
    worker.onerror = () => {
      worker.terminate();
      // One that never answered did not start (refused or not found): later writes do without.
      if (!heard) {
        workerRefused = true;
        console.warn("qv: the store writer's worker did not start; writing from the page");
      }
      reject(new Error("the store writer's worker failed"));
    };
    next();
  });
}

function make_worker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  return new Worker(new URL("./store_worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;
}
