// The page's side of the import reader's workers: one worker a reading (two side by side where the machine
// has the cores, each reading a share of a link list), ended with it, so nothing of a reading stays behind.
// Where no worker can start (tests in Node, a page that refuses it) the page reads the answer itself, alike.
import type { Share, SubscriptionFields } from "../core/subscription";
import { answer_text, read_given, ReadAssembly, type ReadMessage } from "./import_reader";

export interface WorkerLike {
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

/** One reading: its workers are started before the answer is there, so that the start overlaps the download. */
export interface AnswerReader {
  /** Reads the native answer (once); rejects with the reading's failure. */
  read(answer: unknown): Promise<SubscriptionFields>;
  /** Reads the native answer from the JSON text the bridge carried (`invoke_text`): the workers read it. */
  read_text(json: string): Promise<SubscriptionFields>;
  /** Ends the workers of a reading that gets no answer (the download failed). */
  close(): void;
}

let workerRefused = false;

// (the answer, or its text: see read_given)
function read_here(answer: unknown): Promise<SubscriptionFields> {
  return new Promise((resolve) => resolve(read_given(answer)));
}

/**
 * Starts a reading in `count` workers made by `make`, each reading its share; on the page when they do not
 * all start.
 */
export function start_reader(
  make: ((share: Share) => WorkerLike | null) | null = make_worker,
  count = worker_count(),
): AnswerReader {
  let workers: WorkerLike[] = [];
  if (make && !workerRefused) {
    try {
      for (let index = 0; index < count; index++) {
        const w = make({ index, count });
        if (w) workers.push(w);
      }
    } catch {
      // the workers made so far are ended below
    }
    if (workers.length < count) {
      for (const w of workers) w.terminate();
      workers = [];
    }
  }
  if (workers.length === 0) return { read: read_here, read_text: (json) => read_here(answer_text(json)), close() {} };
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    for (const w of workers) w.terminate();
  };
  let refused = false;
  let asked: ((answer: unknown) => void) | null = null;
  let heard = false;
  let fail: (e: unknown) => void = () => {};
  const failed = () => {
    if (ended) return;
    end();
    if (heard) return fail(new Error("Unknown error"));
    // A worker did not start (refused or not found): this page reads on its own thread from now on.
    workerRefused = true;
    refused = true;
    console.warn("qv: the import reader's worker did not start; reading on the page");
    asked?.(null);
  };
  for (const w of workers) w.onerror = failed;
  return {
    read(answer) {
      if (refused) return read_here(answer);
      return new Promise<SubscriptionFields>((resolve, reject) => {
        fail = reject;
        asked = () => read_here(answer).then(resolve, reject);
        const assembly = new ReadAssembly(workers.length);
        workers.forEach((w, index) => {
          w.onmessage = (e) => {
            heard = true;
            try {
              const fields = assembly.take(e.data as ReadMessage, index);
              if (!fields) return;
              end();
              resolve(fields);
            } catch (err) {
              end();
              reject(err);
            }
          };
          w.postMessage(answer);
        });
      });
    },
    read_text(json) {
      return this.read(answer_text(json));
    },
    close() {
      if (!asked) end();
    },
  };
}

// Two workers read a long list in half the time where two cores are free beside the page's.
function worker_count(): number {
  const cores = typeof navigator === "undefined" ? 1 : (navigator.hardwareConcurrency ?? 1);
  return cores > 2 ? 2 : 1;
}

function make_worker(share: Share): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  // The worker's name tells it its share.
  return new Worker(new URL("./import_worker.ts", import.meta.url), {
    type: "module",
    name: share.count > 1 ? `${share.index}/${share.count}` : "",
  }) as unknown as WorkerLike;
}
