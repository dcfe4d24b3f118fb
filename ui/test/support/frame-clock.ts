// The page's frames on a clock the test moves: `work(ms)` is the page busy for that long, `draw()` a frame
// drawn and the tasks queued from it run. Tasks are timers: the tests' fake timers run them.
import { vi } from "vitest";
import type { FrameClock } from "../../src/state/import_client";

export function frame_clock(hidden = false, draws = true) {
  let t = 0;
  let frames: Array<() => void> = [];
  const clock: FrameClock = {
    now: () => t,
    frame: (fn) => draws && (frames.push(fn), true),
    task: (fn) => void setTimeout(fn, 0),
    hidden: () => hidden,
  };
  const draw = async () => {
    const due = frames;
    frames = [];
    for (const fn of due) fn();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { clock, draw, work: (ms: number) => void (t += ms) };
}
