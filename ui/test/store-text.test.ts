import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkerLike } from "../src/state/import_client";
import { args_text_maker, ascii_json, type ArgsPart } from "../src/state/store_args";
import { args_text_off_page, PART_CHARS } from "../src/state/store_text";

// A worker running the store writer's own code, its messages crossing in tasks of their own.
function worker(failAtStart = false) {
  const w = {
    onmessage: null as WorkerLike["onmessage"],
    onerror: null as WorkerLike["onerror"],
    parts: [] as ArgsPart[],
    terminated: false,
    // Whether the page's promise had settled by the end of the task that took the arguments' text in.
    settled: false,
    settledWithArgs: null as boolean | null,
    postMessage(m: ArgsPart) {
      w.parts.push(m);
      setTimeout(() => (failAtStart ? w.onerror?.(new Error("refused")) : take(m)), 0);
    },
    terminate() {
      w.terminated = true;
    },
  };
  const take = args_text_maker((reply) =>
    setTimeout(async () => {
      w.onmessage?.({ data: reply });
      if (!("args" in reply)) return;
      for (let i = 0; i < 10; i++) await Promise.resolve();
      w.settledWithArgs = w.settled;
    }, 0),
  );
  return w;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the store write's arguments' text", () => {
  it.each([
    ["", '{"key":"k","value":""}'],
    ['[{"n":"a \\ \n\u0001\u007f"}]', '{"key":"k","value":"[{\\"n\\":\\"a \\\\ \\n\\u0001\u007f\\"}]"}'],
    ["Москва", '{"key":"k","value":"\\u041c\\u043e\\u0441\\u043a\\u0432\\u0430"}'],
    ["🇩🇪 \u0080\u2028\uffff", '{"key":"k","value":"\\ud83c\\udde9\\ud83c\\uddea \\u0080\\u2028\\uffff"}'],
    ["a\ud800b", '{"key":"k","value":"a\\ud800b"}'],
  ])("%j is written in ASCII, read back as the same value", (value, want) => {
    const text = ascii_json({ key: "k", value });
    expect(text).toBe(want);
    expect(JSON.parse(text)).toEqual({ key: "k", value });
  });
});

describe("the store write's arguments made in a worker", () => {
  it("hands the text over in parts, each when the worker asks, and gives JSON.stringify's text of the arguments", async () => {
    // Quotes, backslashes, controls and text beyond Latin-1, across part boundaries.
    const value = '[{"n":"Москва \\"q\\" \\\\ \u0001 🇩🇪"}]'.repeat(Math.ceil((2.5 * PART_CHARS) / 30));
    const w = worker();
    let got: string | undefined;
    void args_text_off_page("subscriptions", value, () => w)!.then((t) => {
      got = t;
      w.settled = true;
    });
    expect(w.parts).toHaveLength(1); // the next part waits for the worker
    await vi.runAllTimersAsync();
    expect(w.parts.map((p) => [p.part.length <= PART_CHARS, p.last])).toEqual([
      [true, false],
      [true, false],
      [true, true],
    ]);
    expect(w.parts.map((p) => p.part).join("")).toBe(value);
    expect(JSON.parse(got!)).toEqual({ key: "subscriptions", value });
    expect(w.terminated).toBe(true);
    // Sent on in a task apart from the one that took the long text in.
    expect(w.settledWithArgs).toBe(false);
  });

  it("an empty value is one last part", async () => {
    const w = worker();
    const made = args_text_off_page("subscriptions", "", () => w)!;
    await vi.runAllTimersAsync();
    await expect(made).resolves.toBe('{"key":"subscriptions","value":""}');
    expect(w.parts).toEqual([{ key: "subscriptions", part: "", last: true }]);
  });

  it("gives nothing where no worker starts; one that fails before answering rejects, and later writes go without", async () => {
    expect(args_text_off_page("subscriptions", "[]")).toBeNull(); // no Worker here
    expect(args_text_off_page("subscriptions", "[]", () => null)).toBeNull();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const refused = worker(true);
    const made = args_text_off_page("subscriptions", "[]", () => refused)!;
    const settled = made.then(
      () => "resolved",
      () => "rejected",
    );
    await vi.runAllTimersAsync();
    expect(await settled).toBe("rejected");
    expect(refused.terminated).toBe(true);
    const later = worker();
    expect(args_text_off_page("subscriptions", "[]", () => later)).toBeNull();
    expect(later.parts).toEqual([]);
  });
});
