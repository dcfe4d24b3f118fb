// The JSON text of a long store write's arguments, made in a worker (store_worker.ts): escaping the list's
// tens of millions of characters on the page's thread holds the window for most of a second. The text goes
// to the worker in parts, each posted when the worker has taken the last, so that no one copy holds the page
// long; it comes back in parts too, and goes on to the native side a part a task (send_args_parts).
import type { ArgsParts } from "../native/bridge";
import { FramePacer, page_frames, type FrameClock, type WorkerLike } from "./import_client";
import type { ArgsPart, ArgsReply } from "./store_args";

/** The characters of one part handed to the worker (a few milliseconds of copying). */
export const PART_CHARS = 1 << 20;

let workerRefused = false;

/**
 * The JSON text of `{ key, value }` made in a worker, in parts, from the value's text in parts (`value`,
 * joined); null where none starts (then the caller sends the arguments as they are). Rejects when the worker
 * fails on the way.
 */
export function args_text_off_page(
  key: string,
  value: readonly string[],
  make: () => WorkerLike | null = make_worker,
): Promise<string[]> | null {
  if (workerRefused) return null;
  let made: WorkerLike | null;
  try {
    made = make();
  } catch {
    made = null;
  }
  if (!made) return null;
  const worker = made;
  return new Promise<string[]>((resolve, reject) => {
    // Where the next part starts: the piece of `value`, and the character in it.
    let piece = 0;
    let at = 0;
    let heard = false;
    const args: string[] = [];
    // Up to PART_CHARS of the pieces that follow: a long piece cut, short ones put together.
    const next = () => {
      let part = "";
      while (piece < value.length && part.length < PART_CHARS) {
        const text = value[piece];
        const end = Math.min(text.length, at + PART_CHARS - part.length);
        part += text.slice(at, end);
        at = end;
        if (at === text.length) [piece, at] = [piece + 1, 0];
      }
      worker.postMessage({ key, part, last: piece === value.length } satisfies ArgsPart);
    };
    worker.onmessage = (e) => {
      heard = true;
      const m = e.data as ArgsReply;
      if ("more" in m) return next();
      if ("args" in m) {
        args.push(m.args);
        return;
      }
      worker.terminate();
      if (args.length === 0) reject(new Error("no arguments text"));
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

/** The two ways a call's arguments' text reaches the shell: whole, in one message, or in parts. */
export interface ArgsTextRoad {
  whole(argsText: string): Promise<unknown>;
  parts(): ArgsParts;
}

/**
 * Sends a call whose arguments' text is `parts`, settling as its answer: one part as one message; more, each
 * in a task of its own after a frame drawn since the part before it (one message of the whole text held the
 * page's thread 150 ms and more; parts sent in a row reach the program together, and held its thread as
 * long). Nothing more is sent once the call is refused.
 */
export function send_args_parts(
  parts: readonly string[],
  road: ArgsTextRoad,
  frames: FrameClock = page_frames(),
): Promise<unknown> {
  if (parts.length < 2) return road.whole(parts.join(""));
  return new Promise((resolve, reject) => {
    let call: ArgsParts;
    try {
      call = road.parts();
    } catch (e) {
      return reject(String((e as Error).message));
    }
    // Stopped, it runs nothing more: once the call is answered (refused part way), no part follows.
    const pacer = new FramePacer(frames);
    call.answer.then(
      (v) => (pacer.stop(), resolve(v)),
      (e: unknown) => (pacer.stop(), reject(e)),
    );
    let at = 0;
    const next = () => {
      const text = parts[at++];
      if (at < parts.length) {
        call.part(text);
        // (a task of its own where the page draws no frames too)
        return frames.task(() => pacer.after_frame(next));
      }
      pacer.stop();
      call.last(text);
    };
    frames.task(() => pacer.run(next));
  });
}
