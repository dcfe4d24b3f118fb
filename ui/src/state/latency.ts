// Latency of the servers: one probe per node by its protocol and the `ping_type` setting, the latency run
// over a subscription in batches of 4, and the choice of a server from the list. Results are written at
// most once a frame: when every probe fails at once a run ends thousands of batches a second, and each
// write copies the list, checks it for saving and redraws it.
import { is_quic_node } from "../core/links";
import { type LatencyResult } from "../core/server_list";
import type { Invoke } from "../native/commands";
import type { Subscription } from "../core/subscription";
import type { Node } from "../core/node";
import type { ConnectionStatus } from "./connection";
import type { ServerChoice } from "./server_choice";
import type { KeyValue } from "./settings";

export const BATCH = 4;

export interface LatencyDeps {
  invoke: Invoke;
  storage: KeyValue;
  status(): ConnectionStatus;
  visible(): boolean;
  active(): Subscription | null;
  /** Writes results into the subscription with this id (nothing when it is gone). */
  record(subscriptionId: string, results: LatencyResult[]): void;
  /**
   * Runs `fn` at the next frame; results that arrive before it are written together. Without it every
   * batch is written as it ends.
   */
  frame?(fn: () => void): void;
  /** The latency-run flag; the page shows it as busy. */
  setRunning(running: boolean): void;
  choice: Pick<ServerChoice, "select">;
  connect_node(node?: Node | null): unknown;
}

/** The next frame where the page draws, else (hidden, or no window) a timer's next turn. */
export function next_frame(fn: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  // A hidden page draws no frames; the timer writes its results meanwhile.
  const timer = setTimeout(once, 100);
  if (typeof requestAnimationFrame === "function")
    requestAnimationFrame(() => {
      clearTimeout(timer);
      once();
    });
}

export class LatencyRunner {
  running = false;
  private lastNodes: readonly Node[] | null = null;
  private pending = new Map<string, LatencyResult[]>();
  private frameAsked = false;

  constructor(private readonly d: LatencyDeps) {}

  private write(subscriptionId: string, results: LatencyResult[]): void {
    if (!this.d.frame) return this.d.record(subscriptionId, results);
    const list = this.pending.get(subscriptionId);
    if (list) list.push(...results);
    else this.pending.set(subscriptionId, results);
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.d.frame(() => this.write_pending());
  }

  /** Writes what waits for the next frame now. */
  write_pending(): void {
    this.frameAsked = false;
    const pending = this.pending;
    if (pending.size === 0) return;
    this.pending = new Map();
    for (const [id, results] of pending) this.d.record(id, results);
  }

  /** One probe: QUIC for Hysteria2 and tunnel-engine servers, else HTTP or TCP by `ping_type`. */
  async ping_node(node: Node): Promise<number> {
    const host = node.address;
    // A node without a port is refused by the native side, which counts as a failed probe.
    const port = node.port as number;
    let answer: unknown;
    if (is_quic_node(node)) {
      answer = await this.d.invoke("quic_ping", { host, port });
    } else {
      const type = this.d.storage.getItem("ping_type");
      if (type === "get" || type === "head") answer = await this.d.invoke("http_ping", { host, port, method: type });
      else answer = await this.d.invoke("tcp_ping", { host, port });
    }
    if (typeof answer !== "number") throw new Error("no latency");
    return answer;
  }

  private measure(node: Node): Promise<number> {
    return this.ping_node(node).catch(() => -1);
  }

  /** Measures one node of the active subscription, whatever the status; −1 on failure. */
  async ping_one_node(id: string): Promise<void> {
    const sub = this.d.active();
    const node = sub?.nodes.find((n) => n.id === id);
    if (!sub || !node) return;
    const ms = await this.measure(node);
    this.write(sub.id, [{ node, ms }]);
  }

  /** The latency run; a call while one runs, while connected or connecting, or while hidden does nothing. */
  async ping_all(sub: Subscription | null = this.d.active(), nodes: readonly Node[] = sub?.nodes ?? []): Promise<void> {
    if (!sub || nodes.length === 0 || this.running || !this.d.visible()) return;
    const s = this.d.status();
    if (s === "connected" || s === "connecting") return;
    this.running = true;
    this.d.setRunning(true);
    try {
      for (let i = 0; i < nodes.length; i += BATCH) {
        if (this.d.status() !== "disconnected") break;
        const batch = nodes.slice(i, i + BATCH);
        const times = await Promise.all(batch.map((n) => this.measure(n)));
        this.write(
          sub.id,
          batch.map((node, j) => ({ node, ms: times[j] })),
        );
      }
    } finally {
      // A finished run's results are all written when it ends.
      this.write_pending();
      this.running = false;
      this.d.setRunning(false);
    }
  }

  /** The active subscription after a change: a run when its node ids changed while disconnected. */
  nodes_changed(sub: Subscription | null): void {
    const nodes = sub ? sub.nodes : null;
    const prev = this.lastNodes;
    this.lastNodes = nodes;
    if (!sub || !prev || this.d.status() !== "disconnected") return;
    if (prev.length === nodes!.length && prev.every((n, i) => n.id === nodes![i]!.id)) return;
    void this.ping_all(sub);
  }

  /** A row or Auto was chosen. */
  select_node(node: Node | null): void {
    this.d.choice.select(node ? node.id : null);
    if (node) void this.ping_one_node(node.id);
    const s = this.d.status();
    if (s === "connected" || s === "connecting") void this.d.connect_node(node ?? undefined);
  }
}
