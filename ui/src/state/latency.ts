// Latency of the servers: one probe per node by its protocol and the `ping_type` setting, the latency run
// over a subscription in batches of 4, and the choice of a server from the list.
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
  /** The latency-run flag; the page shows it as busy. */
  setRunning(running: boolean): void;
  choice: Pick<ServerChoice, "select">;
  connect_node(node?: Node | null): unknown;
}

export class LatencyRunner {
  running = false;
  private lastIds: readonly string[] | null = null;

  constructor(private readonly d: LatencyDeps) {}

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
    this.d.record(sub.id, [{ node, ms }]);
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
        this.d.record(
          sub.id,
          batch.map((node, j) => ({ node, ms: times[j] })),
        );
      }
    } finally {
      this.running = false;
      this.d.setRunning(false);
    }
  }

  /** The active subscription after a change: a run when its node ids changed while disconnected. */
  nodes_changed(sub: Subscription | null): void {
    const ids = sub ? sub.nodes.map((n) => n.id) : null;
    const prev = this.lastIds;
    this.lastIds = ids;
    if (!sub || !prev || this.d.status() !== "disconnected") return;
    if (prev.length === ids!.length && prev.every((id, i) => id === ids![i])) return;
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
