// Reading a downloaded subscription, as the worker does it (import_worker.ts) and as the page takes in what it
// sends: the nodes in parts, so that the arrival of a long list holds up the page no longer than a part.
import {
  NO_PROTOCOLS,
  parse_subscription_response,
  type Share,
  type SubscriptionData,
  type SubscriptionFields,
} from "../core/subscription";
import type { Node } from "../core/node";
import { prepareNodesText, serializeNodes } from "./persistence";
import { BestScan } from "./server_choice";

/**
 * Servers a message carries: each message is taken in by the page in one task. Small parts let the page take
 * in one part while the worker reads the next, so that after the last link only a small part is left to
 * cross and be read back.
 */
export const NODES_PER_MESSAGE = 1000;

/**
 * What the worker sends back, in order: the nodes in parts, each part as its stored text (the JSON text of
 * the part, which the page saves without serialising the list again), then the other fields; or the
 * failure. A part carries its nodes as well only when its text does not read back as them.
 */
export type ReadMessage = { text: string; nodes?: Node[] } | { fields: SubscriptionFields } | { error: string };

/** The native answer read as the import reads it (the same text in the same failure); see Share. */
export function read_answer(
  answer: unknown,
  onRead?: (nodes: readonly Node[]) => void,
  share?: Share,
): SubscriptionFields {
  const data = (typeof answer === "string" ? JSON.parse(answer) : answer) as SubscriptionData;
  return parse_subscription_response(data, onRead, share);
}

/**
 * The native answer as the JSON text the bridge carried (`invoke_text`), sent to the worker unread: a long
 * one is read there, not on the page, and a text crosses to the worker cheaper than what it holds.
 */
export interface AnswerText {
  answerText: string;
}

export function answer_text(text: string): AnswerText {
  return { answerText: text };
}

/** A piece of the answer's JSON text that more follow: the worker keeps it until the AnswerText that ends it. */
export interface AnswerPiece {
  answerPiece: string;
}

/**
 * The answer's JSON text in the pieces the bridge carried it in, as the messages that hand it to a worker:
 * one piece a message, each a short copy of its own, the last an AnswerText.
 */
export function answer_pieces(pieces: readonly string[]): Array<AnswerPiece | AnswerText> {
  if (pieces.length === 0) return [answer_text("")];
  return pieces.map((p, i) => (i < pieces.length - 1 ? { answerPiece: p } : answer_text(p)));
}

/**
 * The worker's side of its messages: the pieces of an answer's text are kept until the last, then the
 * answer (its text joined) is read as `read_messages` reads it.
 */
export function worker_reading(send: (m: ReadMessage) => void, share?: Share): (data: unknown) => void {
  let pieces: string[] = [];
  return (data) => {
    const piece = (data as Partial<AnswerPiece> | null)?.answerPiece;
    if (typeof piece === "string") return void pieces.push(piece);
    const last = (data as Partial<AnswerText> | null)?.answerText;
    const given = pieces.length > 0 && typeof last === "string" ? answer_text(pieces.join("") + last) : data;
    pieces = [];
    read_messages(given, send, share);
  };
}

// What a reading was given: the native answer, or its JSON text (read here, where the answer is read).
function answer_of(given: unknown): unknown {
  const t = (given as Partial<AnswerText> | null)?.answerText;
  return typeof t === "string" && Object.keys(given as object).length === 1 ? JSON.parse(t) : given;
}

/** `read_answer` of the native answer or of its JSON text. */
export function read_given(
  given: unknown,
  onRead?: (nodes: readonly Node[]) => void,
  share?: Share,
): SubscriptionFields {
  return read_answer(answer_of(given), onRead, share);
}

// A failure's one message, as the import shows it.
function failure_message(e: unknown): string {
  if (typeof e === "string") return e;
  const message = (e as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message !== "") return message;
  return "Unknown error";
}

// Whether a value read back from its JSON text is the value itself: JSON writes no undefined, and writes a
// number that is not finite as null and -0 as 0 (a provider's configuration of 1e400 holds an Infinity).
function json_exact(v: unknown): boolean {
  switch (typeof v) {
    case "string":
    case "boolean":
      return true;
    case "number":
      return Number.isFinite(v) && !Object.is(v, -0);
    case "object": {
      if (v === null) return true;
      // A hole reads back as null.
      if (Array.isArray(v)) {
        for (let i = 0; i < v.length; i++) if (!json_exact(v[i])) return false;
        return true;
      }
      for (const key in v) if (!json_exact((v as Record<string, unknown>)[key])) return false;
      return true;
    }
    default:
      return false;
  }
}

/**
 * The worker's side: sends the messages that carry the reading of one answer. A part is sent as soon as its
 * servers are read, so the page takes it in while the rest are read. A part's stored text is made once and
 * is all that crosses: structured copies of the nodes cost both threads more than writing and reading
 * their text.
 */
export function read_messages(given: unknown, send: (m: ReadMessage) => void, share?: Share): void {
  let sent = 0;
  const part = (nodes: readonly Node[], end: number) => {
    const slice = nodes.slice(sent, end);
    sent = end;
    const text = serializeNodes(slice);
    send(slice.every(json_exact) ? { text } : { text, nodes: slice });
  };
  let fields: SubscriptionFields;
  try {
    fields = read_given(
      given,
      (nodes) => {
        if (nodes.length - sent === NODES_PER_MESSAGE) part(nodes, nodes.length);
      },
      share,
    );
  } catch (e) {
    send({ error: failure_message(e) });
    return;
  }
  const nodes = fields.nodes;
  while (sent < nodes.length) part(nodes, Math.min(sent + NODES_PER_MESSAGE, nodes.length));
  // The nodes' place among the keys is kept, so the stored record reads as the page's own reading.
  send({ fields: { ...fields, nodes: [] } });
}

/**
 * The page's side: takes the messages of each share's reading in order (the shares' messages may come
 * interleaved); the result once the last has come, the shares' servers joined in order.
 */
export class ReadAssembly {
  private readonly shares: Array<{
    nodes: Node[];
    texts: string[];
    best: BestScan<Node>;
    fields?: SubscriptionFields;
    error?: string;
  }>;
  private left: number;

  constructor(count = 1) {
    this.shares = Array.from({ length: count }, () => ({ nodes: [], texts: [], best: new BestScan<Node>() }));
    this.left = count;
  }

  /** Undefined until the last message of every share; throws the reading's failure. */
  take(m: ReadMessage, index = 0): SubscriptionFields | undefined {
    const share = this.shares[index]!;
    if ("text" in m) {
      const nodes = m.nodes ?? (JSON.parse(m.text) as Node[]);
      for (const n of nodes) share.nodes.push(n);
      share.best.add(nodes);
      // The part's text without its brackets.
      share.texts.push(m.text.slice(1, -1));
      return undefined;
    }
    if ("error" in m) share.error = m.error;
    else share.fields = m.fields;
    return --this.left === 0 ? this.joined() : undefined;
  }

  private joined(): SubscriptionFields {
    const read = this.shares.filter((s) => s.fields);
    // Every share reads the same answer: a failure other than a share without a usable link is everyone's.
    const failed =
      this.shares.find((s) => s.error !== undefined && s.error !== NO_PROTOCOLS) ??
      (read.length === 0 ? this.shares[0] : undefined);
    if (failed) throw new Error(failed.error);
    const only = read.length === 1 && read[0];
    // (concat copies the shares' arrays whole; flatMap goes element by element, ten times slower on 200k)
    const nodes = only ? only.nodes : ([] as Node[]).concat(...read.map((s) => s.nodes));
    if (nodes.length === 0 && this.shares.some((s) => s.error === NO_PROTOCOLS)) throw new Error(NO_PROTOCOLS);
    // The list's stored text in parts: the parts' texts joined by commas.
    const text = ["["];
    for (const s of read)
      for (const t of s.texts) {
        if (text.length > 1) text.push(",");
        text.push(t);
      }
    text.push("]");
    const fields = read[0]!.fields!;
    fields.nodes = nodes;
    prepareNodesText(nodes, text);
    // What the parts showed of the best server, so that the list's first draw does not go over it again.
    read
      .map((s) => s.best)
      .reduce((a, b) => a.then(b))
      .of(nodes);
    return fields;
  }
}
