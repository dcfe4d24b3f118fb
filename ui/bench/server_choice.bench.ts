// pick_best_node runs after every latency batch; with ten thousand servers it must stay well under 1 ms.
// The bare scan over the latencies is the baseline the results are compared with.
import { bench, describe } from "vitest";
import { pick_best_node } from "../src/state/server_choice";

const N = 10_000;
const TYPES = ["vless", "vmess", "trojan", "shadowsocks", "hysteria2", "unknown"];
const nodes = Array.from({ length: N }, (_, i) => ({
  id: String(i),
  name: `Server ${i}`,
  address: `s${i}.example.net`,
  port: 443,
  type: TYPES[i % TYPES.length],
  pingMs: ((i * 7919) % 500) - 1,
}));
const unmeasured = nodes.map(({ pingMs: _p, ...n }) => n);
const lastKey = `s${N - 2}.example.net:443`;

describe("pick_best_node, 10,000 nodes", () => {
  bench("baseline: smallest latency in a bare loop", () => {
    let best = Infinity;
    for (const n of nodes) if (n.pingMs > 0 && n.pingMs < best) best = n.pingMs;
    if (best === Infinity) throw new Error("no latency");
  });
  bench("with latencies", () => {
    if (!pick_best_node(nodes, lastKey)) throw new Error("none");
  });
  bench("without latencies, last node key near the end", () => {
    if (!pick_best_node(unmeasured, lastKey)) throw new Error("none");
  });
});
