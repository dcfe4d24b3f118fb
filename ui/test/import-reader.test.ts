// The import reader's worker side and the page's side of it against the page's own reading, over the
// shared link fixture and the answer shapes providers send. What crosses between them is copied as a
// message is (structuredClone), so the list the page keeps is checked as it arrives.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { big_subscription_body } from "../bench/subscription-data";
import {
  FRAME_BUDGET_MS,
  FRAME_WAIT_MS,
  FramePacer,
  start_reader,
  type FrameClock,
  type WorkerLike,
} from "../src/state/import_client";
import {
  NODES_PER_MESSAGE,
  ReadAssembly,
  read_answer,
  read_messages,
  worker_reading,
  type ReadMessage,
} from "../src/state/import_reader";
import { serializeSubscriptions } from "../src/state/persistence";
import { pick_best_node } from "../src/state/server_choice";
import type { Share, Subscription, SubscriptionFields } from "../src/core/subscription";
import { share_link_rows } from "./support/share-link-rows";
import { frame_clock } from "./support/frame-clock";

const rows = share_link_rows;
const links = rows.map((r) => r.link);
const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

const ANSWERS: Array<[string, unknown]> = [
  ...links.map((l, i): [string, unknown] => [`fixture row ${i}`, JSON.stringify({ body: l })]),
  ["every fixture row, plain", JSON.stringify({ body: links.join("\n"), profile_title: "base64:UHJv" })],
  ["every fixture row, base64", JSON.stringify({ body: b64(links.join("\r\n")), user_info: "upload=1; total=9" })],
  ["the answer as an object", { body: links.join("\n"), announce: "hi", stories: "[]" }],
  ["more servers than one message carries", JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE * 2 + 3) })],
  [
    "panel JSON",
    JSON.stringify({ body: JSON.stringify({ links, user: { trafficLimitBytes: 9, hwidDeviceLimit: 2 } }) }),
  ],
  [
    "xray configurations",
    JSON.stringify({
      body: JSON.stringify([
        { remarks: "X", outbounds: [{ protocol: "vless", settings: { vnext: [{ address: "a", port: 1 }] } }] },
      ]),
    }),
  ],
  ["JSON list of links", JSON.stringify({ body: JSON.stringify(links) })],
  // Numbers JSON writes otherwise: too long to be finite, and -0.
  [
    "a link with numbers too long to be finite",
    JSON.stringify({ body: `tavrinoxel://t@h.example?max_streams=${"9".repeat(400)}&brutal_bps=${"9".repeat(400)}` }),
  ],
  [
    "a configuration with a -0",
    JSON.stringify({
      body: `[{"remarks":"X","outbounds":[{"protocol":"vless","mux":{"concurrency":-0},"settings":{"vnext":[{"address":"a","port":1}]}}]}]`,
    }),
  ],
  [
    "configurations none of which can be read",
    JSON.stringify({ body: `[{"outbounds":[{"protocol":"vless","x":${"[".repeat(5000)}${"]".repeat(5000)}}]}]` }),
  ],
  ["empty body", JSON.stringify({ body: "  " })],
  ["no usable link", JSON.stringify({ body: "vless://\nvmess://!!" })],
  // Read in shares, the first has no usable link and the last has one.
  ["an unusable link before a usable one", JSON.stringify({ body: "vless://\nvmess://!!\ntrojan://p@h.test:443#T" })],
  ["directives and no link", JSON.stringify({ body: "#profile-title: P\n#profile-logo: https://p.example/l.png" })],
  ["an answer that is not JSON", "{"],
  ["no answer", null],
];

// What the worker sends for one answer, in order.
function messages_of(answer: unknown, share?: Share): ReadMessage[] {
  const sent: ReadMessage[] = [];
  read_messages(answer, (m) => sent.push(m), share);
  return sent;
}

// The page's own reading: the fields, or the failure's text.
function on_page(answer: unknown): unknown {
  try {
    return read_answer(answer);
  } catch (e) {
    return { failure: (e as Error).message };
  }
}

// Read in `count` shares, the shares' messages interleaved, a later share's first.
function through_messages(answer: unknown, count = 1): unknown {
  const assembly = new ReadAssembly(count);
  const shares = Array.from({ length: count }, (_, index) =>
    structuredClone(messages_of(answer, count > 1 ? { index, count } : undefined)),
  );
  try {
    for (let k = 0; shares.some((s) => k < s.length); k++)
      for (let index = count - 1; index >= 0; index--) {
        const m = shares[index]![k];
        const fields = m && assembly.take(m, index);
        if (fields) return fields;
      }
  } catch (e) {
    return { failure: (e as Error).message };
  }
  throw new Error("no last message");
}

afterEach(() => vi.restoreAllMocks());

describe("the import reader's messages", () => {
  it.each(ANSWERS)("%s: the same result as the page's reading, keys in the same order", (_name, answer) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const want = on_page(answer);
    const got = through_messages(answer);
    expect(got).toEqual(want);
    expect(JSON.stringify(got)).toBe(JSON.stringify(want));
  });

  it.each(ANSWERS.flatMap(([name, answer]) => [2, 3].map((count): [string, number, unknown] => [name, count, answer])))(
    "%s, read in %i shares side by side: the page's own result and stored text",
    (_name, count, answer) => {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const want = on_page(answer);
      const got = through_messages(answer, count);
      expect(JSON.stringify(got)).toBe(JSON.stringify(want));
      if (!("failure" in (want as object)))
        expect(stored(got as SubscriptionFields)).toBe(stored(want as SubscriptionFields));
    },
  );

  it("no message carries more servers than one part, as their text alone; the fields come last", () => {
    const messages = messages_of(JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE * 2 + 3) }));
    expect(messages.map((m) => Object.keys(m).join())).toEqual(["text", "text", "text", "fields"]);
    expect(messages.flatMap((m) => ("text" in m ? [(JSON.parse(m.text) as unknown[]).length] : []))).toEqual([
      NODES_PER_MESSAGE,
      NODES_PER_MESSAGE,
      3,
    ]);
  });

  it("a part is sent as soon as its servers are read, before the links after them are", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // The last link is unreadable: its reading says so in the console.
    const links = Buffer.from(big_subscription_body(NODES_PER_MESSAGE + 1), "base64").toString("utf8");
    const warnedAtSend: number[] = [];
    read_messages(JSON.stringify({ body: `${links}\nvless://` }), () => warnedAtSend.push(warn.mock.calls.length));
    expect(warnedAtSend).toEqual([0, 1, 1]);
  });

  // The list as the import stores it: the new entry after one the page has measured.
  const stored = (fields: SubscriptionFields) =>
    serializeSubscriptions([
      { id: "old", url: "https://p.example/old", addedAt: 1, nodes: [{ id: "0", name: "A", pingMs: 20 }] },
      { id: "new", url: "https://p.example/new", addedAt: 2, ...fields },
    ] as Subscription[]);

  it("the servers' stored text made in the worker is the page's own, for every answer the page reads", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const [name, answer] of ANSWERS) {
      const want = on_page(answer);
      if ("failure" in (want as object)) continue;
      expect(stored(through_messages(answer) as SubscriptionFields), name).toBe(stored(want as SubscriptionFields));
    }
  });

  it("saving an imported list does not serialise its servers again on the page", () => {
    const fields = through_messages(JSON.stringify({ body: big_subscription_body(3) })) as SubscriptionFields;
    const want = stored(structuredClone(fields));
    let reads = 0;
    const name = fields.nodes[0]!.name;
    Object.defineProperty(fields.nodes[0], "name", { enumerable: true, get: () => (reads++, name) });
    expect(stored(fields)).toBe(want);
    expect(reads).toBe(0);
  });

  it.each([1, 2])("read in %i share(s), the list's best server is found without reading its servers again", (count) => {
    const answer = JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE * 2 + 3) });
    const fields = through_messages(answer, count) as SubscriptionFields;
    const want = pick_best_node([...fields.nodes], null);
    let reads = 0;
    for (const node of fields.nodes)
      for (const key of ["type", "pingMs"] as const) {
        const value = node[key];
        Object.defineProperty(node, key, { get: () => (reads++, value) });
      }
    expect(pick_best_node(fields.nodes, null)).toBe(want);
    expect(reads).toBe(0);
  });
});

// A worker on the same thread: replies come as a worker's do, each in a task of its own, copied.
function fake_worker(log: string[], fail = false, share?: Share): WorkerLike {
  const reading = worker_reading((m) => setTimeout(() => w.onmessage?.({ data: structuredClone(m) })), share);
  const w: WorkerLike = {
    onmessage: null,
    onerror: null,
    postMessage(answer) {
      log.push("post");
      const copy = structuredClone(answer);
      setTimeout(() => {
        if (fail) return w.onerror?.(new Event("error"));
        reading(copy);
      });
    },
    terminate: () => log.push("terminate"),
  };
  return w;
}

describe("start_reader", () => {
  const answer = JSON.stringify({ body: links.slice(0, 5).join("\n") });

  it("reads in the worker, ends it, and gives the page's own result", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const log: string[] = [];
    await expect(start_reader(() => fake_worker(log)).read(answer)).resolves.toEqual(read_answer(answer));
    expect(log).toEqual(["post", "terminate"]);
  });

  it("reads in two workers side by side, each its share, ends both, and gives the page's own result", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const log: string[] = [];
    const long = JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE * 3 + 1) });
    const shares: Share[] = [];
    const make = (share: Share) => (shares.push(share), fake_worker(log, false, share));
    const got = await start_reader(make, 2).read(long);
    expect(JSON.stringify(got)).toBe(JSON.stringify(read_answer(long)));
    expect(shares).toEqual([
      { index: 0, count: 2 },
      { index: 1, count: 2 },
    ]);
    expect(log).toEqual(["post", "post", "terminate", "terminate"]);
  });

  it("one of two workers that does not start: the answer is read on the page, both ended", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.resetModules();
    const { start_reader } = await import("../src/state/import_client");
    const log: string[] = [];
    const make = (share: Share) => fake_worker(log, share.index === 1, share);
    await expect(start_reader(make, 2).read(answer)).resolves.toEqual(read_answer(answer));
    expect(warn).toHaveBeenCalledWith("qv: the import reader's worker did not start; reading on the page");
    expect(log).toEqual(["post", "post", "terminate", "terminate"]);
  });

  it("an answer's text in pieces goes to each worker a piece a message and is read there whole", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const log: string[] = [];
    const long = JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE + 1), profile_title: "P é" });
    const cut = [0, 1000, long.length - 7, long.length];
    const pieces = cut.slice(1).map((end, i) => long.slice(cut[i], end));
    const make = (share: Share) => fake_worker(log, false, share);
    const got = await start_reader(make, 2).read_text(pieces);
    expect(JSON.stringify(got)).toBe(JSON.stringify(read_answer(long)));
    expect(log).toEqual(["post", "post", "post", "post", "post", "post", "terminate", "terminate"]);
    // One piece alone is the answer's text as it was.
    await expect(start_reader(make, 2).read_text([long])).resolves.toEqual(read_answer(long));
  });

  it("a failure in the worker rejects with the page's text", async () => {
    const log: string[] = [];
    await expect(start_reader(() => fake_worker(log)).read(JSON.stringify({ body: "" }))).rejects.toThrow(
      "Subscription returned empty content",
    );
    expect(log).toEqual(["post", "terminate"]);
  });

  it("a worker that fails before the answer comes: the answer is read on the page", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    // A fresh module: no earlier refusal is remembered.
    vi.resetModules();
    const { start_reader } = await import("../src/state/import_client");
    const log: string[] = [];
    const w = fake_worker(log);
    const reader = start_reader(() => w);
    w.onerror?.(new Event("error"));
    await expect(reader.read(answer)).resolves.toEqual(read_answer(answer));
    expect(log).toEqual(["terminate"]);
  });

  it("a worker that does not start: read on the page, and no worker asked for again", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const log: string[] = [];
    await expect(start_reader(() => fake_worker(log, true)).read(answer)).resolves.toEqual(read_answer(answer));
    expect(warn).toHaveBeenCalledWith("qv: the import reader's worker did not start; reading on the page");
    const make = vi.fn(() => fake_worker(log));
    await expect(start_reader(make).read(answer)).resolves.toEqual(read_answer(answer));
    expect(make).not.toHaveBeenCalled();
  });
});

// A reading through start_reader on `clock`, with one worker whose messages the test hands over.
async function paced_reading(clock: FrameClock, answer: string) {
  // A fresh module: no earlier refusal is remembered.
  vi.resetModules();
  const { start_reader } = await import("../src/state/import_client");
  let w: WorkerLike | null = null;
  const make = () => (w = { onmessage: null, onerror: null, postMessage: () => {}, terminate: () => {} });
  const reader = start_reader(make, 1, clock);
  const reading = {
    got: null as SubscriptionFields | null,
    deliver: (m: ReadMessage) => w!.onmessage!({ data: structuredClone(m) }),
  };
  void reader.read(answer).then((f) => (reading.got = f));
  return reading;
}

describe("FramePacer: a reading's messages and the page's frames", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("takes messages as they come while a frame was drawn less than the budget ago", async () => {
    const { clock, draw, work } = frame_clock();
    const pacer = new FramePacer(clock);
    const taken: number[] = [];
    for (let i = 0; i < 3; i++) {
      pacer.run(() => (taken.push(i), work(FRAME_BUDGET_MS - 1)));
      await draw();
    }
    expect(taken).toEqual([0, 1, 2]);
  });

  it.each([
    ["visible", false, [[0], [0], [0, 1, 2]]],
    [
      "hidden",
      true,
      [
        [0, 1, 2],
        [0, 1, 2],
        [0, 1, 2],
      ],
    ],
  ])(
    "%s page: after the budget's work since the last frame the rest waits for the next frame (a visible page's), in order",
    async (_name, hidden, want) => {
      const { clock, draw, work } = frame_clock(hidden);
      const pacer = new FramePacer(clock);
      const taken: number[] = [];
      const seen: number[][] = [];
      pacer.run(() => (taken.push(0), work(FRAME_BUDGET_MS)));
      pacer.run(() => taken.push(1));
      pacer.run(() => taken.push(2));
      seen.push([...taken]);
      await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
      seen.push([...taken]);
      await draw();
      seen.push([...taken]);
      expect(seen).toEqual(want);
    },
  );

  it("a wait that no frame ends lasts FRAME_WAIT_MS, and is the reading's last", async () => {
    const { clock, work } = frame_clock();
    const pacer = new FramePacer(clock);
    const taken: number[] = [];
    pacer.run(() => (taken.push(0), work(FRAME_BUDGET_MS)));
    pacer.run(() => (taken.push(1), work(FRAME_BUDGET_MS)));
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS);
    expect(taken).toEqual([0, 1]);
    pacer.run(() => taken.push(2));
    expect(taken).toEqual([0, 1, 2]);
  });

  it("after_frame waits for a frame drawn after it was queued, with no work before it; what follows waits behind it", async () => {
    const { clock, draw } = frame_clock();
    const pacer = new FramePacer(clock);
    const taken: number[] = [];
    const seen: number[][] = [];
    pacer.run(() => taken.push(0));
    pacer.after_frame(() => taken.push(1));
    pacer.run(() => taken.push(2));
    seen.push([...taken]);
    await draw();
    seen.push([...taken]);
    expect(seen).toEqual([[0], [0, 1, 2]]);
  });

  it("after_frame queued from what the pacer runs: one wait, which the frame ends; later work is still paced", async () => {
    const { clock, draw, work } = frame_clock();
    const pacer = new FramePacer(clock);
    const taken: number[] = [];
    pacer.run(() => pacer.after_frame(() => taken.push(1)));
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
    await draw();
    expect(taken).toEqual([1]);
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS);
    pacer.run(() => (taken.push(2), work(FRAME_BUDGET_MS)));
    pacer.run(() => taken.push(3));
    expect(taken).toEqual([1, 2]);
  });

  it("once stopped, what waits is dropped and nothing more is taken", async () => {
    const { clock, draw, work } = frame_clock();
    const pacer = new FramePacer(clock);
    const taken: number[] = [];
    pacer.run(() => (taken.push(0), work(FRAME_BUDGET_MS)));
    pacer.run(() => taken.push(1));
    pacer.stop();
    pacer.run(() => taken.push(2));
    await draw();
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS);
    expect(taken).toEqual([0]);
  });

  it("through start_reader: the parts left come only after a frame when reading the first took the budget", async () => {
    const { clock, draw, work } = frame_clock();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const answer = JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE + 1) });
    const reading = await paced_reading(clock, answer);
    const messages = messages_of(answer);
    // The messages back to back, the page busy for the budget on the first.
    messages.forEach((m, i) => {
      reading.deliver(m);
      if (i === 0) work(FRAME_BUDGET_MS);
    });
    expect(messages).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(reading.got).toBeNull();
    // The rest are taken in after this frame, and the list comes after the next.
    await draw();
    expect(reading.got).toBeNull();
    await draw();
    expect(JSON.stringify(reading.got)).toBe(JSON.stringify(read_answer(answer)));
  });

  // The list's first draw is long by itself: whatever the page did before it in the same frame's time would
  // add to the stall.
  it.each([
    ["a visible page: after the next frame", false, true, "draw", [false, false, true]],
    ["a visible page that draws no frame: after FRAME_WAIT_MS", false, true, "wait", [false, false, true]],
    ["a hidden page: at once", true, true, "draw", [true, true, true]],
    ["a page that draws no frames: at once", false, false, "draw", [true, true, true]],
  ])(
    "through start_reader, the list comes in a task after a frame even when its parts took no time; %s",
    async (_name, hidden, draws, then, want) => {
      const { clock, draw } = frame_clock(hidden, draws);
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const answer = JSON.stringify({ body: big_subscription_body(NODES_PER_MESSAGE + 1) });
      const reading = await paced_reading(clock, answer);
      for (const m of messages_of(answer)) reading.deliver(m);
      const seen: boolean[] = [];
      await vi.advanceTimersByTimeAsync(0);
      seen.push(reading.got !== null);
      await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
      seen.push(reading.got !== null);
      await (then === "draw" ? draw() : vi.advanceTimersByTimeAsync(1));
      seen.push(reading.got !== null);
      expect(seen).toEqual(want);
      expect(JSON.stringify(reading.got)).toBe(JSON.stringify(read_answer(answer)));
    },
  );

  it("through start_reader: the next worker is handed the answer after a frame when handing one took the budget", async () => {
    const { clock, draw, work } = frame_clock();
    vi.resetModules();
    const { start_reader } = await import("../src/state/import_client");
    const posts: number[] = [];
    const make = (share: Share): WorkerLike => ({
      onmessage: null,
      onerror: null,
      postMessage: () => (posts.push(share.index), work(FRAME_BUDGET_MS)),
      terminate: () => {},
    });
    void start_reader(make, 2, clock).read(JSON.stringify({ body: "" }));
    expect(posts).toEqual([0]);
    await draw();
    expect(posts).toEqual([0, 1]);
  });
});
