// The page's side of the import reader's worker: one worker a reading, ended with it, so nothing of a
// reading stays behind. Where no worker can start (tests in Node, a page that refuses it) the page reads
// the answer itself, alike.
import type { SubscriptionFields } from "../core/subscription";
import { answer_text, read_given, ReadAssembly, type ReadMessage } from "./import_reader";

export interface WorkerLike {
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

/** One reading: its worker is started before the answer is there, so that the start overlaps the download. */
export interface AnswerReader {
  /** Reads the native answer (once); rejects with the reading's failure. */
  read(answer: unknown): Promise<SubscriptionFields>;
  /** Reads the native answer from the JSON text the bridge carried (`invoke_text`): the worker reads it. */
  read_text(json: string): Promise<SubscriptionFields>;
  /** Ends the worker of a reading that gets no answer (the download failed). */
  close(): void;
}

let workerRefused = false;

// (the answer, or its text: see read_given)
function read_here(answer: unknown): Promise<SubscriptionFields> {
  return new Promise((resolve) => resolve(read_given(answer)));
}

/** Starts a reading in a worker made by `make`; on the page when no worker starts. */
export function start_reader(make: (() => WorkerLike | null) | null = make_worker): AnswerReader {
  let worker: WorkerLike | null = null;
  if (make && !workerRefused) {
    try {
      worker = make();
    } catch {
      worker = null;
    }
  }
  if (!worker) return { read: read_here, read_text: (json) => read_here(answer_text(json)), close() {} };
  const w = worker;
  let refused = false;
  let asked: ((answer: unknown) => void) | null = null;
  let heard = false;
  let fail: (e: unknown) => void = () => {};
  w.onerror = () => {
    w.terminate();
    if (heard) return fail(new Error("Unknown error"));
    // The worker did not start (refused or not found): this page reads on its own thread from now on.
    workerRefused = true;
    refused = true;
    console.warn("qv: the import reader's worker did not start; reading on the page");
    asked?.(null);
  };
  return {
    read(answer) {
      if (refused) return read_here(answer);
      return new Promise<SubscriptionFields>((resolve, reject) => {
        fail = reject;
        asked = () => read_here(answer).then(resolve, reject);
        const assembly = new ReadAssembly();
        w.onmessage = (e) => {
          heard = true;
          try {
            const fields = assembly.take(e.data as ReadMessage);
            if (!fields) return;
            w.terminate();
            resolve(fields);
          } catch (err) {
            w.terminate();
            reject(err);
          }
        };
        w.postMessage(answer);
      });
    },
    read_text(json) {
      return this.read(answer_text(json));
    },
    close() {
      if (!asked) w.terminate();
    },
  };
}

function make_worker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  return new Worker(new URL("./import_worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;
}
