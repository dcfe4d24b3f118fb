import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkerLike } from "../src/state/import_client";
import { args_text_maker, ARGS_PART_CHARS, ascii_json, type ArgsPart, type ArgsReply } from "../src/state/store_args";
import { args_text_off_page, PART_CHARS, send_args_parts } from "../src/state/store_text";
import { FakeBridge } from "./fake-bridge";
import { frame_clock } from "./support/frame-clock";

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

// Quotes, backslashes, controls and text beyond Latin-1, across part boundaries.
const long = '[{"n":"Москва \\"q\\" \\\\ \u0001 🇩🇪"}]'.repeat(Math.ceil((2.5 * PART_CHARS) / 30));
const cut = (at: number[]) => [0, ...at].map((from, i) => long.slice(from, at[i]));

describe("the store write's arguments made in a worker", () => {
  it.each([
    ["whole", [long]],
    // (as a long list's text is made: a long piece, short ones, an empty one)
    ["in the pieces it was made of", cut([1, 2, 2, 3, 1.5 * PART_CHARS, 1.5 * PART_CHARS + 7, 2 * PART_CHARS - 1])],
  ])(
    "hands the text given %s to the worker in parts of PART_CHARS, each when the worker asks, and gives JSON.stringify's text of the arguments",
    async (_, pieces) => {
      const value = long;
      const w = worker();
      let got: string[] | undefined;
      void args_text_off_page("subscriptions", pieces, () => w)!.then((t) => {
        got = t;
        w.settled = true;
      });
      expect(w.parts).toHaveLength(1); // the next part waits for the worker
      await vi.runAllTimersAsync();
      expect(w.parts.map((p) => [p.part.length, p.last])).toEqual([
        [PART_CHARS, false],
        [PART_CHARS, false],
        [value.length - 2 * PART_CHARS, true],
      ]);
      expect(w.parts.map((p) => p.part).join("")).toBe(value);
      expect(JSON.parse(got!.join(""))).toEqual({ key: "subscriptions", value });
      expect(w.terminated).toBe(true);
      // Sent on in a task apart from the one that took the long text in.
      expect(w.settledWithArgs).toBe(false);
    },
  );

  it("an empty value is one last part", async () => {
    const w = worker();
    const made = args_text_off_page("subscriptions", [""], () => w)!;
    await vi.runAllTimersAsync();
    await expect(made).resolves.toEqual(['{"key":"subscriptions","value":""}']);
    expect(w.parts).toEqual([{ key: "subscriptions", part: "", last: true }]);
  });

  it("gives nothing where no worker starts; one that fails before answering rejects, and later writes go without", async () => {
    expect(args_text_off_page("subscriptions", ["[]"])).toBeNull(); // no Worker here
    expect(args_text_off_page("subscriptions", ["[]"], () => null)).toBeNull();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const refused = worker(true);
    const made = args_text_off_page("subscriptions", ["[]"], () => refused)!;
    const settled = made.then(
      () => "resolved",
      () => "rejected",
    );
    await vi.runAllTimersAsync();
    expect(await settled).toBe("rejected");
    expect(refused.terminated).toBe(true);
    const later = worker();
    expect(args_text_off_page("subscriptions", ["[]"], () => later)).toBeNull();
    expect(later.parts).toEqual([]);
  });
});

describe("the store write's arguments' text on its way to the native side", () => {
  it("comes back from the worker in parts of at most ARGS_PART_CHARS, in order, that join into the whole text", () => {
    // Escapes across the parts' boundaries.
    const value = 'Москва "🇩🇪" \\ '.repeat(Math.ceil((1.5 * ARGS_PART_CHARS) / 40));
    const replies: ArgsReply[] = [];
    args_text_maker((m) => replies.push(m))({ key: "subscriptions", part: value, last: true });
    const parts = replies.flatMap((m) => ("args" in m ? [m.args] : []));
    expect(parts.map((p) => p.length)).toEqual([ARGS_PART_CHARS, ARGS_PART_CHARS, parts[2].length]);
    expect(parts.join("")).toBe(ascii_json({ key: "subscriptions", value }));
    expect(replies.at(-1)).toEqual({ done: true });
  });

  // The fake posts each message as the shell's script does; `work` is the time the page spends on each.
  function sending(parts: string[], work = 0) {
    const fake = new FakeBridge();
    const { clock, draw, work: busy } = frame_clock();
    const posted: string[] = [];
    fake.posted = (m) => {
      posted.push(m);
      busy(work);
    };
    const road = {
      whole: (t: string) => fake.invokeArgsText("store_set", t),
      parts: () => fake.invokeArgsParts("store_set"),
    };
    const settled: unknown[] = [];
    void send_args_parts(parts, road, clock).then(
      (v) => settled.push(["ok", v]),
      (e: unknown) => settled.push(["refused", e]),
    );
    return { fake, posted, draw, settled };
  }

  it("one part goes as one ordinary message; more, each as a message of its own in a task of its own, read as the whole", async () => {
    const value = 'Москва "q" \\ 🇩🇪';
    const text = ascii_json({ key: "subscriptions", value });
    const one = sending([text]);
    await vi.runAllTimersAsync();
    expect(one.posted).toEqual([`{"id":1,"cmd":"store_set","args":${text}}`]);
    expect(one.settled).toEqual([["ok", null]]);

    const cut = [text.slice(0, 9), text.slice(9, 30), text.slice(30)];
    const three = sending(cut);
    expect(three.posted).toEqual([]); // not in the task that had the parts
    await vi.advanceTimersByTimeAsync(1);
    expect(three.posted).toHaveLength(1);
    // Each next part in a task after a frame.
    for (let n = 2; n <= 3; n++) {
      await vi.advanceTimersByTimeAsync(1);
      expect(three.posted).toHaveLength(n - 1);
      await three.draw();
      await vi.advanceTimersByTimeAsync(1);
      expect(three.posted).toHaveLength(n);
    }
    expect(three.posted).toEqual([
      `part:1:0:more:{"id":1,"cmd":"store_set","args":${cut[0]}`,
      `part:1:1:more:${cut[1]}`,
      `part:1:2:last:${cut[2]}}`,
    ]);
    await vi.runAllTimersAsync();
    expect(three.settled).toEqual([["ok", null]]);
    expect(three.fake.store.get("subscriptions")).toBe(value);
    expect(three.fake.calls).toEqual([
      { cmd: "store_set", args: { key: "subscriptions", value }, argsText: true, parts: 3 },
    ]);
  });

  it("each part after the first waits for a frame drawn since the one before it, however little it took", async () => {
    const s = sending(["{", '"key":"k",', '"value":', '"v"}']);
    await vi.advanceTimersByTimeAsync(50); // (less than a frame's wait)
    expect(s.posted).toHaveLength(1);
    for (let n = 2; n <= 4; n++) {
      await s.draw();
      await vi.advanceTimersByTimeAsync(50);
      expect(s.posted).toHaveLength(n);
    }
    expect(s.settled).toEqual([["ok", null]]);
    expect(s.fake.store.get("k")).toBe("v");
  });

  it("a call refused part way is answered with the refusal, and nothing more of it is sent", async () => {
    const s = sending(["{", '"key":"k",', '"value":', '"v"}']);
    s.fake.maxPartedChars = 40;
    await vi.runAllTimersAsync();
    expect(s.posted).toHaveLength(2);
    expect(s.settled).toEqual([["refused", "invalid message: longer than 40 bytes"]]);
    expect(s.fake.calls).toEqual([]);
  });
});
