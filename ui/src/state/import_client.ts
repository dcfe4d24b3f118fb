// The page's side of the import reader's workers: one worker a reading (two side by side where the machine
// has the cores, each reading a share of a link list), ended with it, so nothing of a reading stays behind.
// Where no worker can start (tests in Node, a page that refuses it) the page reads the answer itself, alike.
import type { Share, SubscriptionFields } from "../core/subscription";
import { answer_pieces, answer_text, read_given, ReadAssembly, type ReadMessage } from "./import_reader";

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
  /**
   * Reads the native answer from the JSON text the bridge carried (`invoke_text`), in its pieces: the workers
   * read it, handed it a piece a task.
   */
  read_text(pieces: readonly string[]): Promise<SubscriptionFields>;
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
  frames: FrameClock = page_frames(),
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
  const joined = (pieces: readonly string[]) => answer_text(pieces.join(""));
  if (workers.length === 0) return { read: read_here, read_text: (p) => read_here(joined(p)), close() {} };
  let ended = false;
  const pacer = new FramePacer(frames);
  // (from the start: the answer's last pieces may have held the page a while before the first message)
  pacer.watch();
  // Nothing more is taken from the workers; `last`, where given, still runs after the next frame.
  const end = (last?: () => void) => {
    if (ended) return;
    ended = true;
    for (const w of workers) w.terminate();
    if (!last) return pacer.stop();
    pacer.after_frame(() => {
      pacer.stop();
      last();
    });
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
  // (in turn with the messages taken before it)
  for (const w of workers) w.onerror = () => pacer.run(failed);
  // The answer as `messages` handed to each worker in turn, or read on the page as `whole()`.
  const reading = (messages: readonly unknown[], whole: () => unknown) => {
    if (refused) return read_here(whole());
    return new Promise<SubscriptionFields>((resolve, reject) => {
      fail = reject;
      asked = () => read_here(whole()).then(resolve, reject);
      const assembly = new ReadAssembly(workers.length);
      workers.forEach((w, index) => {
        w.onmessage = (e) => {
          heard = true;
          pacer.run(() => {
            if (ended) return;
            try {
              const fields = assembly.take(e.data as ReadMessage, index);
              if (!fields) return;
              // The list's arrival brings the new screen's first draw, itself most of a frame's time: it
              // starts after a frame, not behind the last part's work and its collection.
              end(() => resolve(fields));
            } catch (err) {
              end();
              reject(err);
            }
          });
        };
      });
      // The answer is copied to each worker as it is handed over (tens of megabytes for 200,000 links): one
      // worker at a time, a message a task, with a frame between where that took long.
      for (const w of workers) for (const m of messages) pacer.run(() => w.postMessage(m));
    });
  };
  return {
    read: (answer) => reading([answer], () => answer),
    read_text: (pieces) => reading(answer_pieces(pieces), () => joined(pieces)),
    close() {
      if (!asked) end();
    },
  };
}

/** The page's frames as the pacer sees them; the page's own by default. */
export interface FrameClock {
  now(): number;
  /** Calls `fn` before the next frame is drawn; false where the page draws none (tests in Node). */
  frame(fn: () => void): boolean;
  /** Runs `fn` in a task of its own. */
  task(fn: () => void): void;
  hidden(): boolean;
}

let pageFrames: FrameClock | null = null;

/** The page's frames; its tasks go through a message channel, which a hidden window does not slow down as
 * it does timers. */
export function page_frames(): FrameClock {
  if (pageFrames) return pageFrames;
  const queue: Array<() => void> = [];
  let channel: MessageChannel | null = null;
  return (pageFrames = {
    now: () => performance.now(),
    frame: (fn) => typeof requestAnimationFrame === "function" && (requestAnimationFrame(fn), true),
    task: (fn) => {
      if (typeof MessageChannel === "undefined") return void setTimeout(fn, 0);
      if (!channel) {
        channel = new MessageChannel();
        channel.port1.onmessage = () => queue.shift()?.();
      }
      queue.push(fn);
      channel.port2.postMessage(null);
    },
    hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
  });
}

/** The page's work in a row on a reading's messages after which it lets a frame be drawn first. */
export const FRAME_BUDGET_MS = 40;
/** A wait for a frame that none ends (a window that draws none) ends after this, and there is no other. */
export const FRAME_WAIT_MS = 100;

/**
 * Takes in a reading's messages in order, as they come, but lets the page draw a frame before the next once
 * it has worked FRAME_BUDGET_MS since the last frame: the messages of two workers would otherwise follow one
 * another with no frame between them.
 */
export class FramePacer {
  // Each with the count of frames drawn when it was queued, where it waits for one more (after_frame).
  private queue: Array<{ fn: () => void; after: number }> = [];
  private last = 0;
  private drawn = 0;
  private following = false;
  private pumping = false;
  private waiting: ReturnType<typeof setTimeout> | null = null;
  // No frames to wait for: a page that draws none, or a wait that none ended.
  private noFrames = false;
  private ended = false;

  constructor(private readonly clock: FrameClock) {}

  run(fn: () => void): void {
    this.add(fn, -1);
  }

  /** Notes the page's frames from now on, not only from the first `run`: it then waits for a frame where the
   * page has gone long without one before it. */
  watch(): void {
    if (!this.following && !this.ended) this.follow();
  }

  /**
   * As run, but `fn` comes in a task after a frame drawn since it was queued (at once where the page draws
   * none): work that is long itself then starts a frame's time of its own.
   */
  after_frame(fn: () => void): void {
    this.add(fn, this.drawn);
  }

  /** The reading is over: nothing more is taken in, no frame followed. */
  stop(): void {
    this.ended = true;
    this.queue = [];
    if (this.waiting !== null) clearTimeout(this.waiting);
    this.waiting = null;
  }

  private add(fn: () => void, after: number): void {
    if (this.ended) return;
    this.queue.push({ fn, after });
    if (!this.following) this.follow();
    // (queued from what the pump runs: that pump goes on to it)
    if (this.waiting === null && !this.pumping) this.pump();
  }

  // Notes each frame from the first message on.
  private follow(): void {
    this.following = true;
    this.last = this.clock.now();
    const tick = () => {
      if (this.ended || this.noFrames) return;
      this.last = this.clock.now();
      this.drawn++;
      // The rest once this frame is drawn.
      if (this.waiting !== null) this.clock.task(() => this.resume());
      this.clock.frame(tick);
    };
    if (!this.clock.frame(tick)) this.noFrames = true;
  }

  private resume(): void {
    if (this.waiting === null) return;
    clearTimeout(this.waiting);
    this.waiting = null;
    this.pump();
  }

  private pump(): void {
    this.pumping = true;
    try {
      while (this.queue.length > 0) {
        const next = this.queue[0]!;
        const frames = !this.noFrames && !this.clock.hidden();
        if (frames && (next.after >= this.drawn || this.clock.now() - this.last >= FRAME_BUDGET_MS)) {
          this.waiting = setTimeout(() => {
            this.noFrames = true;
            this.resume();
          }, FRAME_WAIT_MS);
          return;
        }
        this.queue.shift()!.fn();
      }
    } finally {
      this.pumping = false;
    }
  }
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
