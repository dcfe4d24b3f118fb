// Which server of the active subscription the page connects to: the user's pick, or Auto (the best node by
// latency), and the current server that follows from them.
import type { Subscription } from "../core/subscription";
import type { Node } from "../core/node";

export const LAST_NODE_KEY = "last_node_key";

export function node_key(node: Pick<Node, "address" | "port">): string {
  return `${node.address}:${node.port}`;
}

type Pickable = Pick<Node, "type" | "address" | "port" | "pingMs">;

function best_of<N extends Pickable>(nodes: readonly N[], lastNodeKey: string | null, all: boolean): N | null {
  // The key is compared in its parts so that no text is built per node (it runs over ten thousand servers).
  const cut = lastNodeKey === null ? -1 : lastNodeKey.lastIndexOf(":");
  const keyAddress = cut < 0 ? null : lastNodeKey!.slice(0, cut);
  const keyPort = cut < 0 ? null : lastNodeKey!.slice(cut + 1);
  let first: N | null = null;
  let keyed: N | null = null;
  let best: N | null = null;
  let bestMs = Infinity;
  for (const n of nodes) {
    if (!all && (n.type === "hysteria2" || n.type === "unknown")) continue;
    if (first === null) first = n;
    const ms = n.pingMs;
    if (typeof ms === "number" && ms > 0 && ms < bestMs) {
      best = n;
      bestMs = ms;
    }
    if (keyed === null && best === null && n.address === keyAddress && String(n.port) === keyPort) keyed = n;
  }
  return best ?? keyed ?? first;
}

// Hysteria2 and unusable nodes are only picked when nothing else is there; among the rest the smallest
// latency above 0 wins (earlier node on ties), then the server of the last connection, then the first.
export function pick_best_node<N extends Pickable>(nodes: readonly N[], lastNodeKey: string | null): N | null {
  const seen = SCANNED.get(nodes) as BestScan<N> | undefined;
  if (seen) {
    const found = seen.pick(lastNodeKey);
    if (found !== undefined) return found;
  }
  return best_of(nodes, lastNodeKey, false) ?? best_of(nodes, lastNodeKey, true);
}

/**
 * What pick_best_node needs of a list, gathered a part at a time as an import takes the list in, so that
 * the list's first draw does not go over every node again. The last connection's server is not known
 * here: it decides only when no node has a latency, and then the list is scanned for it as before.
 */
export class BestScan<N extends Pickable = Pickable> {
  // [usable nodes, all nodes]: the first, and the smallest latency above 0 (the earlier on ties).
  private first: [N | null, N | null] = [null, null];
  private best: [N | null, N | null] = [null, null];
  private bestMs = [Infinity, Infinity];

  /** The next nodes of the list, in order. */
  add(nodes: readonly N[]): void {
    for (const n of nodes) {
      const usable = n.type !== "hysteria2" && n.type !== "unknown";
      const ms = n.pingMs;
      const timed = typeof ms === "number" && ms > 0;
      for (let all = usable ? 0 : 1; all < 2; all++) {
        this.first[all] ??= n;
        if (timed && ms < this.bestMs[all]!) {
          this.best[all] = n;
          this.bestMs[all] = ms;
        }
      }
    }
  }

  /** The scan of this list followed by `next`'s. */
  then(next: BestScan<N>): BestScan<N> {
    const joined = new BestScan<N>();
    for (const all of [0, 1]) {
      joined.first[all] = this.first[all] ?? next.first[all]!;
      const later = next.bestMs[all]! < this.bestMs[all]!;
      joined.best[all] = later ? next.best[all]! : this.best[all]!;
      joined.bestMs[all] = later ? next.bestMs[all]! : this.bestMs[all]!;
    }
    return joined;
  }

  /** pick_best_node's answer, or undefined where the last connection's server decides. */
  pick(lastNodeKey: string | null): N | null | undefined {
    for (const all of [0, 1]) {
      if (this.best[all]) return this.best[all];
      if (this.first[all] === null) continue;
      return lastNodeKey === null ? this.first[all] : undefined;
    }
    return null;
  }

  /** Hands the scan of `nodes` (this very array) to pick_best_node. */
  of(nodes: readonly N[]): void {
    SCANNED.set(nodes, this as BestScan);
  }
}

const SCANNED = new WeakMap<readonly object[], BestScan>();

export function auto_allowed(sub: Pick<Subscription, "autoServer"> | null | undefined): boolean {
  return sub?.autoServer !== false;
}

interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The selection (an id, memory only; none means Auto), resolved in whatever subscription is active. */
export class ServerChoice {
  private selected: string | null = null;
  private lastKey: string | null;
  // The best node of the last list asked about: the list panel and the tray both ask after every change
  // (a latency batch is one), and over ten thousand servers each answer is a scan.
  private best: { nodes: readonly Node[]; key: string | null; node: Node | null } | null = null;
  private listeners = new Set<() => void>();

  constructor(
    private readonly active: () => Subscription | null,
    private readonly storage: KeyStore | null = globalThis.localStorage ?? null,
  ) {
    this.lastKey = storage?.getItem(LAST_NODE_KEY) ?? null;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  /**
   * The selected id. An id that names no node of the active subscription (kept by a side-bar switch, or left
   * by a refresh that shortened the list) counts as none; without Auto an empty selection takes the first
   * node as soon as there is one.
   */
  get selected_id(): string | null {
    const sub = this.active();
    const id = this.selected;
    if (id !== null && sub?.nodes.some((n) => n.id === id)) return id;
    if (sub && !auto_allowed(sub) && sub.nodes.length > 0) {
      this.selected = sub.nodes[0].id;
      return this.selected;
    }
    return null;
  }

  select(id: string | null): void {
    if (id === this.selected) return;
    this.selected = id;
    this.changed();
  }

  clear(): void {
    this.select(null);
  }

  auto_allowed(): boolean {
    return auto_allowed(this.active());
  }

  /** The selected node when it exists in the active subscription. */
  selected_node(): Node | null {
    const id = this.selected_id;
    if (id === null) return null;
    return this.active()?.nodes.find((n) => n.id === id) ?? null;
  }

  best_node(): Node | null {
    const nodes = this.active()?.nodes ?? [];
    const b = this.best;
    if (b && b.nodes === nodes && b.key === this.lastKey) return b.node;
    const node = pick_best_node(nodes, this.lastKey);
    this.best = { nodes, key: this.lastKey, node };
    return node;
  }

  current_server(): Node | null {
    const sel = this.selected_node();
    if (sel) return sel;
    const nodes = this.active()?.nodes ?? [];
    if (this.auto_allowed()) return this.best_node();
    return nodes[0] ?? null;
  }

  get last_node_key(): string | null {
    return this.lastKey;
  }

  /** Remembers the server of a connection that reached connected, here and in local storage. */
  remember_connected(node: Pick<Node, "address" | "port">): void {
    this.lastKey = node_key(node);
    try {
      this.storage?.setItem(LAST_NODE_KEY, this.lastKey);
    } catch {
      // A full or refused storage keeps the key in memory only.
    }
    this.changed();
  }
}
