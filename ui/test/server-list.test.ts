import { describe, expect, it, vi } from "vitest";
import { flagUrl, parse_flag_prefix } from "../src/core/flags";
import {
  filter_nodes,
  latency_quality,
  latency_text,
  protocol_chips,
  session_time_text,
  shown_name,
  SHOWN_NAME_MAX,
  SHOWN_TEXT_MAX,
  sort_nodes,
  with_latencies,
} from "../src/core/server_list";
import type { Node } from "../src/core/node";

const DE = "\u{1F1E9}\u{1F1EA}";
const node = (over: Partial<Node>): Node => ({
  id: "0",
  name: "N",
  address: "a.example",
  port: 443,
  type: "vless",
  rawLink: "",
  ...over,
});

describe("parse_flag_prefix", () => {
  it.each([
    [`${DE} | Frankfurt`, "DE", "Frankfurt"],
    [`  ${DE}\uFE0F\u200D · — - Frankfurt `, "DE", "Frankfurt"],
    [`${DE}Frankfurt`, "DE", "Frankfurt"],
    [`${DE}`, "DE", DE],
    [`${DE} | `, "DE", `${DE} | `],
    ["\u{1F1FA}\u{1F1F8} New York | 2", "US", "New York | 2"],
    ["\u{1F1E9} Frankfurt", null, "\u{1F1E9} Frankfurt"],
    ["DE Frankfurt", null, "DE Frankfurt"],
    [`Frankfurt ${DE}`, null, `Frankfurt ${DE}`],
    ["", null, ""],
  ])("%j", (name, code, label) => {
    const p = parse_flag_prefix(name);
    expect([p.code, p.label]).toEqual([code, label]);
    expect(p.flag).toBe(code ? name.trimStart().slice(0, 4) : null);
  });

  it("points at the embedded flag set in lower case", () => {
    expect(flagUrl("DE")).toBe("/flags/de.svg");
  });
});

describe("shown_name", () => {
  const long = `${DE} Frankfurt ${"x".repeat(10_000_000)}`;
  // An astral character whose two halves would stand either side of the cut.
  const straddling = `${"a".repeat(SHOWN_NAME_MAX - 2)}\u{1F600}tail`;
  it.each([
    ["a short name", `${DE} Frankfurt`, `${DE} Frankfurt`],
    ["a name of exactly the limit", "n".repeat(SHOWN_NAME_MAX), "n".repeat(SHOWN_NAME_MAX)],
    ["no name", undefined, ""],
    ["a 10 MB name", long, `${long.slice(0, SHOWN_NAME_MAX - 1)}…`],
    ["a character across the cut", straddling, `${"a".repeat(SHOWN_NAME_MAX - 2)}…`],
    ["a text to read, under its own limit", long, `${long.slice(0, SHOWN_TEXT_MAX - 1)}…`, SHOWN_TEXT_MAX],
    ["a text to read of exactly its limit", "r".repeat(SHOWN_TEXT_MAX), "r".repeat(SHOWN_TEXT_MAX), SHOWN_TEXT_MAX],
  ])("%s", (_, name, shown, max?: number) => {
    expect(shown_name(name, max)).toBe(shown);
    expect(shown_name(name, max).length).toBeLessThanOrEqual(max ?? SHOWN_NAME_MAX);
  });

  it("keeps the flag and the start of the label of a cut name", () => {
    expect(parse_flag_prefix(shown_name(long))).toMatchObject({
      code: "DE",
      label: expect.stringMatching(/^Frankfurt x+…$/),
    });
  });
});

describe("protocol_chips", () => {
  const hy2Config = { outbounds: [{ protocol: "hysteria2", tag: "proxy" }] };
  it.each([
    ["vless with Reality", node({ transport: "Reality" }), ["VLESS", "REALITY"]],
    ["shadowsocks over TCP", node({ type: "shadowsocks", transport: "TCP" }), ["SS", "TCP"]],
    ["a transport equal to the type chip", node({ type: "trojan", transport: "Trojan" }), ["TROJAN"]],
    ["no transport", node({ type: "vmess" }), ["VMESS"]],
    ["hysteria2", node({ type: "hysteria2", transport: "QUIC" }), ["HYSTERIA2"]],
    ["a provider config carrying hysteria2", node({ type: "xray", providerConfig: hy2Config }), ["HYSTERIA2"]],
    ["tunnel engine", node({ type: "tavrinoxel", transport: "QUIC" }), ["TAVRINOXEL"]],
  ])("%s", (_n, n, texts) => {
    expect(protocol_chips(n).map((c) => c.text)).toEqual(texts);
  });

  it("highlights XHTTP only", () => {
    expect(protocol_chips(node({ transport: "XHTTP" }))).toEqual([
      { text: "VLESS", hot: false },
      { text: "XHTTP", hot: true },
    ]);
  });
});

describe("latency display", () => {
  it.each([
    [undefined, "none", "—"],
    [-1, "none", "—"],
    [0, "good", "0ms"],
    [54, "good", "54ms"],
    [55, "medium", "55ms"],
    [94, "medium", "94ms"],
    [95, "bad", "95ms"],
    [1200, "bad", "1200ms"],
  ])("%s ms", (ms, quality, text) => {
    expect(latency_quality(ms)).toBe(quality);
    expect(latency_text(ms)).toBe(text);
  });

  it.each([
    [0, "00:00"],
    [309_000, "05:09"],
    [309_999, "05:09"],
    [3_599_000, "59:59"],
    [3_909_000, "1:05:09"],
    [36_000_000 * 10, "100:00:00"],
  ])("timer %d ms -> %s", (ms, text) => {
    expect(session_time_text(ms)).toBe(text);
  });
});

describe("filter and sort", () => {
  const nodes = [
    node({ id: "0", name: "Zürich", address: "ch.example", pingMs: 80 }),
    node({ id: "1", name: "Frankfurt DE", address: "f.example" }),
    node({ id: "2", name: "Amsterdam", address: "de-2.example", pingMs: -1 }),
    node({ id: "3", name: "berlin", address: "b.example", pingMs: 30 }),
    node({ id: "4", name: "Ärhus", address: "dk.example", pingMs: 30 }),
    node({ id: "5", name: "Oslo", address: "no.example", pingMs: 0 }),
  ];
  const collator = new Intl.Collator("ru");
  const ids = (list: readonly Node[]) => list.map((n) => n.id).join(",");

  it.each([
    ["de", "1,2"],
    ["DE", "1,2"],
    ["", "0,1,2,3,4,5"],
    ["xyz", ""],
  ])("search %j", (text, want) => {
    expect(ids(filter_nodes(nodes, text))).toBe(want);
  });

  it("lowers a list's names and addresses once, not on every keystroke, and a new list's anew", () => {
    const list = Array.from({ length: 40 }, (_, i) => node({ id: String(i), name: `Server ${i}`, address: `H${i}.x` }));
    expect(ids(filter_nodes(list, "server 3"))).toBe("3,30,31,32,33,34,35,36,37,38,39");
    const lower = vi.spyOn(String.prototype, "toLowerCase");
    try {
      // Each keystroke lowers its own text only.
      for (const text of ["h1", "H1.", "sErVeR 2", "x"]) filter_nodes(list, text);
      expect(lower).toHaveBeenCalledTimes(4);
    } finally {
      lower.mockRestore();
    }
    expect(ids(filter_nodes(list, "H39"))).toBe("39");
    // A list replaced (a latency batch, a refresh) is searched by its own names.
    const renamed = list.map((n) => (n.id === "7" ? { ...n, name: "Oslo" } : n));
    expect(ids(filter_nodes(renamed, "OSLO"))).toBe("7");
    expect(ids(filter_nodes(list, "oslo"))).toBe("");
  });

  it.each([
    ["none", "0,1,2,3,4,5"],
    ["ping", "5,3,4,0,1,2"],
    ["name", "2,4,3,1,5,0"],
  ] as const)("sort %s", (order, want) => {
    expect(ids(sort_nodes(nodes, order, collator))).toBe(want);
  });
});

describe("with_latencies", () => {
  const list = [node({ id: "0", address: "a", port: 1 }), node({ id: "1", address: "b", port: 2 })];

  it("writes by id while address and port still match; drops a result for a server that moved", () => {
    const moved = node({ id: "1", address: "old", port: 2 });
    const out = with_latencies(list, [
      { node: list[0], ms: 40 },
      { node: moved, ms: 12 },
      { node: node({ id: "9", address: "a", port: 1 }), ms: 5 },
    ]);
    expect(out.map((n) => n.pingMs)).toEqual([40, undefined]);
    expect(out[1]).toBe(list[1]);
    expect(with_latencies(list, [{ node: { ...list[0], port: 3 }, ms: 1 }])).toBe(list);
  });
});
