// Reading a downloaded subscription, as the worker does it (import_worker.ts) and as the page takes in what it
// sends: the nodes in parts, so that the arrival of a long list holds up the page no longer than a part.
import { parse_subscription_response, type SubscriptionData, type SubscriptionFields } from "../core/subscription";
import type { Node } from "../core/node";
import { prepareNodesText, serializeNodes } from "./persistence";

/** Servers a message carries: each message is taken in by the page in one task. */
export const NODES_PER_MESSAGE = 5000;
/** Characters of the nodes' stored text a message carries. */
export const TEXT_PER_MESSAGE = 1 << 20;

/**
 * What the worker sends back, in order: the nodes in parts, the nodes' stored text in parts (so that the page
 * does not serialise a long list to save it), then the other fields; or the failure.
 */
export type ReadMessage = { nodes: Node[] } | { text: string } | { fields: SubscriptionFields } | { error: string };

/** The native answer read as the import reads it (the same text in the same failure). */
export function read_answer(answer: unknown): SubscriptionFields {
  const data = (typeof answer === "string" ? JSON.parse(answer) : answer) as SubscriptionData;
  return parse_subscription_response(data);
}

// A failure's one message, as the import shows it.
function failure_message(e: unknown): string {
  if (typeof e === "string") return e;
  const message = (e as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message !== "") return message;
  return "Unknown error";
}

/**
 * The worker's side: the messages that carry the reading of one answer, each made as it is asked for, so
 * that the nodes' stored text is made while the page takes in their parts.
 */
export function* read_messages(answer: unknown): Generator<ReadMessage, void, undefined> {
  let fields: SubscriptionFields;
  try {
    fields = read_answer(answer);
  } catch (e) {
    yield { error: failure_message(e) };
    return;
  }
  for (let i = 0; i < fields.nodes.length; i += NODES_PER_MESSAGE)
    yield { nodes: fields.nodes.slice(i, i + NODES_PER_MESSAGE) };
  const text = serializeNodes(fields.nodes);
  // Parts of a string cross as they are, code unit by code unit, so a cut between two halves of a character
  // is joined again on the page.
  for (let i = 0; i < text.length; i += TEXT_PER_MESSAGE) yield { text: text.slice(i, i + TEXT_PER_MESSAGE) };
  // The nodes' place among the keys is kept, so the stored record reads as the page's own reading.
  yield { fields: { ...fields, nodes: [] } };
}

/** The page's side: takes the messages in order; the result once the last has come. */
export class ReadAssembly {
  private nodes: Node[] = [];
  private text: string[] | null = null;

  /** Undefined until the last message; throws the reading's failure. */
  take(m: ReadMessage): SubscriptionFields | undefined {
    if ("error" in m) throw new Error(m.error);
    if ("nodes" in m) {
      for (const n of m.nodes) this.nodes.push(n);
      return undefined;
    }
    if ("text" in m) {
      (this.text ??= []).push(m.text);
      return undefined;
    }
    m.fields.nodes = this.nodes;
    if (this.text !== null) prepareNodesText(this.nodes, this.text);
    return m.fields;
  }
}
