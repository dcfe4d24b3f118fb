// Saving and reading the subscription list with 10,000 servers. Run: npx vitest bench --run bench/
// Targets: a latency-only change writes nothing within 16 ms, a real change is written within 50 ms, the
// start-up read takes at most 50 ms. The plain JSON text of the list is the baseline of the same run.
import { bench, describe } from "vitest";
import { parseSubscriptions, serializeSubscriptions, SubscriptionPersistence } from "../src/state/persistence";
import type { Subscription } from "../src/core/subscription";

function bigList(): Subscription[] {
  const nodes = Array.from({ length: 10_000 }, (_, i) => ({
    id: String(i),
    name: `\u{1F1E9}\u{1F1EA} Frankfurt ${i}`,
    address: `node${i}.provider.example`,
    port: 443,
    type: "vless",
    transport: "ws+tls",
    rawLink: `vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@node${i}.provider.example:443?type=ws&security=tls&path=%2Fws&host=node${i}.provider.example&sni=node${i}.provider.example#Frankfurt%20${i}`,
    pingMs: i % 300,
  }));
  return [{ id: "s1", url: "https://provider.example/sub/abc", addedAt: 1, profileTitle: "Provider", nodes }];
}

const storage = () => {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k) };
};
const extras = { language: "ru", theme: "dark", sendHwid: true };
const noop = (() => Promise.resolve(null)) as never;

const list = bigList();
const pinged = (l: Subscription[], k: number) => l.map((s) => ({ ...s, nodes: s.nodes.map((n, i) => ({ ...n, pingMs: (i + k) % 500 })) }));
const text = serializeSubscriptions(list);

describe("subscription list, 10,000 servers", () => {
  bench("baseline: JSON text of the list", () => {
    JSON.stringify(list);
  });

  const p1 = new SubscriptionPersistence(noop, storage(), list);
  p1.persist(list, "s1", extras);
  let k = 0;
  const latencyLists = Array.from({ length: 8 }, (_, i) => pinged(list, i));
  bench("latency-only change (writes nothing)", () => {
    p1.persist(latencyLists[k++ % latencyLists.length], "s1", extras);
  });

  const p2 = new SubscriptionPersistence(noop, storage(), list);
  let n = 0;
  bench("real change (written locally, store write scheduled)", () => {
    const changed = [{ ...list[0], customTitle: `t${n++}` }];
    p2.persist(changed, "s1", extras);
  });

  bench("start-up read", () => {
    parseSubscriptions(text);
  });
});
