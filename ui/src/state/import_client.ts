// The page's side of the import reader's worker: one worker a reading, ended with it, so nothing of a
// reading stays behind. Where no worker can start (tests in Node, a page that refuses it) the page reads
// the answer itself, alike.
import type { SubscriptionFields } from "../core/subscription";
import { read_answer, ReadAssembly, type ReadMessage } from "./import_reader";

export interface WorkerLike {
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

let workerRefused = false;

/**
 * Reads the native answer in a worker made by `make` (one a reading, ended with it); on the page when no
 * worker starts. Rejects with the reading's failure.
 */
export function read_answer_off_page(
  answer: unknown,
  make: (() => WorkerLike | null) | null = make_worker,
): Promise<SubscriptionFields> {
  let worker: WorkerLike | null = null;
  if (make && !workerRefused) {
    try {
      worker = make();
    } catch {
      worker = null;
    }
  }
  if (!worker) return new Promise((resolve) => resolve(read_answer(answer)));
  const w = worker;
  return new Promise<SubscriptionFields>((resolve, reject) => {
    const assembly = new ReadAssembly();
    let heard = false;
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
    w.onerror = () => {
      w.terminate();
      if (heard) return reject(new Error("Unknown error"));
      // The worker did not start (refused or not found): this page reads on its own thread from now on.
      workerRefused = true;
      console.warn("qv: the import reader's worker did not start; reading on the page");
      try {
        resolve(read_answer(answer));
      } catch (err) {
        reject(err);
      }
    };
    w.postMessage(answer);
  });
}

function make_worker(): WorkerLike | null {
  if (typeof Worker === "undefined") return null;
  return new Worker(new URL("./import_worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;
}
