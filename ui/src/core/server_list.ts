// What the server list shows of a node, and the order of its rows: protocol chips, latency quality and
// text, the search filter and the three sort orders. Pure.
import { main_protocol } from "./links";
import type { Node } from "./node";

export interface Chip {
  text: string;
  /** Drawn highlighted. */
  hot: boolean;
}

const chip = (text: string): Chip => ({ text, hot: text === "XHTTP" });

/**
 * The most of a name or any other outside text of a line or two (a title, a tariff, a payment row, a toast) a
 * screen lays out; a provider may send megabytes without a space, which a browser takes seconds to lay out.
 */
export const SHOWN_NAME_MAX = 256;
/** The most of an outside text meant to be read through (an announcement, the card's notice) a screen lays out. */
export const SHOWN_TEXT_MAX = 2048;

/**
 * An outside text as the screens and the tray show it: a server's name, or with `max` any other; a longer one
 * is cut (never inside a character) and ends in "…". The stored text stays whole.
 */
export function shown_name(name: unknown, max = SHOWN_NAME_MAX): string {
  const text = String(name ?? "");
  if (text.length <= max) return text;
  let end = max - 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return `${text.slice(0, end)}…`;
}

export function protocol_chips(node: Node): Chip[] {
  const main = main_protocol(node);
  if (main === "hysteria" || main === "hysteria2") return [chip("HYSTERIA2")];
  if (node.type === "tavrinoxel") return [chip("TAVRINOXEL")];
  const type = node.type === "shadowsocks" ? "SS" : String(node.type ?? "").toUpperCase();
  const transport = String(node.transport ?? "").toUpperCase();
  return transport !== "" && transport !== type ? [chip(type), chip(transport)] : [chip(type)];
}

export type Quality = "good" | "medium" | "bad" | "none";

export const QUALITY_COLOURS: Record<Quality, string> = {
  good: "#22c55e",
  medium: "#f59e0b",
  bad: "#ef4444",
  none: "rgba(148, 163, 184, 0.45)",
};

export function latency_quality(ms: number | undefined): Quality {
  if (typeof ms !== "number" || ms < 0) return "none";
  if (ms < 55) return "good";
  if (ms < 95) return "medium";
  return "bad";
}

export function latency_text(ms: number | undefined): string {
  return typeof ms !== "number" || ms < 0 ? "—" : `${ms}ms`;
}

// Names and addresses in lower case, made once per list (lists are replaced, never changed in place), so
// that a keystroke only compares: lowering ten thousand names, or one of megabytes, on each is what it saves.
const LOWERED = new WeakMap<readonly object[], { names: string[]; addresses: string[] }>();

function lowered<N extends Pick<Node, "name" | "address">>(nodes: readonly N[]) {
  let texts = LOWERED.get(nodes);
  if (!texts) {
    texts = {
      names: nodes.map((n) => String(n.name ?? "").toLowerCase()),
      addresses: nodes.map((n) => String(n.address ?? "").toLowerCase()),
    };
    LOWERED.set(nodes, texts);
  }
  return texts;
}

/** The nodes whose name or address contains the search text, in any case. */
export function filter_nodes<N extends Pick<Node, "name" | "address">>(
  nodes: readonly N[],
  search: string,
): readonly N[] {
  const needle = search.toLowerCase();
  if (needle === "") return nodes;
  const { names, addresses } = lowered(nodes);
  return nodes.filter((_, i) => names[i].includes(needle) || addresses[i].includes(needle));
}

export type SortOrder = "none" | "ping" | "name";

function pingKey(ms: number | undefined): number {
  return typeof ms === "number" && ms >= 0 ? ms : Infinity;
}

/**
 * The rows in the chosen order: `name` by the collator, `ping` ascending with unmeasured and failed nodes
 * last, `none` as listed. Both sorts are stable, so ties keep list order.
 */
export function sort_nodes<N extends Pick<Node, "name" | "pingMs">>(
  nodes: readonly N[],
  order: SortOrder,
  collator: Intl.Collator,
): readonly N[] {
  if (order === "ping") {
    const keyed = nodes.map((n, i) => ({ n, k: pingKey(n.pingMs), i }));
    keyed.sort((a, b) => (a.k === b.k ? a.i - b.i : a.k < b.k ? -1 : 1));
    return keyed.map((e) => e.n);
  }
  if (order === "name") {
    const keyed = nodes.map((n, i) => ({ n, i }));
    keyed.sort((a, b) => collator.compare(String(a.n.name ?? ""), String(b.n.name ?? "")) || a.i - b.i);
    return keyed.map((e) => e.n);
  }
  return nodes;
}

/** The session timer: 05:09 below an hour, 1:05:09 from an hour on. */
export function session_time_text(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (v: number) => String(v).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface LatencyResult {
  node: Pick<Node, "id" | "address" | "port">;
  ms: number;
}

/**
 * Writes measured latencies by node id. Ids are positions, so a list replaced while the probe ran may hold
 * another server under the id: a result lands only where address and port are still the measured node's.
 * Returns the same array when nothing changed.
 */
export function with_latencies<N extends Node>(nodes: readonly N[], results: readonly LatencyResult[]): readonly N[] {
  let out: N[] | null = null;
  // Ids are usually the positions themselves; anything else is looked up.
  const indexOf = (id: string): number => {
    const at = Number(id);
    if (Number.isInteger(at) && nodes[at]?.id === id) return at;
    return nodes.findIndex((n) => n.id === id);
  };
  for (const { node, ms } of results) {
    const i = indexOf(node.id);
    if (i < 0) continue;
    const cur = (out ?? nodes)[i];
    if (cur.address !== node.address || cur.port !== node.port || cur.pingMs === ms) continue;
    out ??= nodes.slice();
    out[i] = { ...cur, pingMs: ms };
  }
  return out ?? nodes;
}
