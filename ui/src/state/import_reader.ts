// Reading a downloaded subscription, as the worker does it (import_worker.ts) and as the page takes in what it
// sends: the nodes in parts, so that the arrival of a long list holds up the page no longer than a part.
import { parse_subscription_response, type SubscriptionData, type SubscriptionFields } from "../core/subscription";
import type { Node } from "../core/node";
import { prepareNodesText, serializeNodes } from "./persistence";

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

/** The native answer read as the import reads it (the same text in the same failure). */
export function read_answer(answer: unknown, onRead?: (nodes: readonly Node[]) => void): SubscriptionFields {
  const data = (typeof answer === "string" ? JSON.parse(answer) : answer) as SubscriptionData;
  return parse_subscription_response(data, onRead);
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
export function read_messages(answer: unknown, send: (m: ReadMessage) => void): void {
  let sent = 0;
  const part = (nodes: readonly Node[], end: number) => {
    const slice = nodes.slice(sent, end);
    sent = end;
    const text = serializeNodes(slice);
    send(slice.every(json_exact) ? { text } : { text, nodes: slice });
  };
  let fields: SubscriptionFields;
  try {
    fields = read_answer(answer, (nodes) => {
      if (nodes.length - sent === NODES_PER_MESSAGE) part(nodes, nodes.length);
    });
  } catch (e) {
    send({ error: failure_message(e) });
    return;
  }
  const nodes = fields.nodes;
  while (sent < nodes.length) part(nodes, Math.min(sent + NODES_PER_MESSAGE, nodes.length));
  // The nodes' place among the keys is kept, so the stored record reads as the page's own reading.
  send({ fields: { ...fields, nodes: [] } });
}

/** The page's side: takes the messages in order; the result once the last has come. */
export class ReadAssembly {
  private nodes: Node[] = [];
  // The list's stored text in parts: the parts' texts without their brackets, joined by commas.
  private text: string[] = ["["];

  /** Undefined until the last message; throws the reading's failure. */
  take(m: ReadMessage): SubscriptionFields | undefined {
    if ("error" in m) throw new Error(m.error);
    if ("text" in m) {
      const nodes = m.nodes ?? (JSON.parse(m.text) as Node[]);
      for (const n of nodes) this.nodes.push(n);
      if (this.text.length > 1) this.text.push(",");
      this.text.push(m.text.slice(1, -1));
      return undefined;
    }
    this.text.push("]");
    m.fields.nodes = this.nodes;
    prepareNodesText(this.nodes, this.text);
    return m.fields;
  }
}
