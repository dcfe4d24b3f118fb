// The direct reading of a share link's parts against the platform's URL parser over generated links: hosts
// the parser rewrites (letter case, punycode, IPv4 forms, IPv6, escapes), ports it drops or refuses, escapes,
// spaces, tabs and lone surrogates. Runs in Node (Vitest) and, bundled, in Chromium.
import { plain_link_parts, url_link_parts, type LinkParts } from "../src/core/links";
import { percent_decode_text } from "../src/core/text";

const USERS = ["", "u\t@", "u@", "u:p@", "a@b@", "a:b@c:d@", "%ZZ@", "t%20k+n@", "é%C3@", "a b@", "[x]@", ":@", "@"];
const HOSTS = [
  "h.test",
  "H.Test",
  "node-1.Provider.example",
  "localhost",
  "127.0.0.1",
  "255.255.255.255",
  "256.1.1.1",
  "01.2.3.4",
  "1.2.3",
  "1.2.3.4.",
  "0x7f.1",
  "h.0x",
  "h.0x1g",
  "example.123",
  "h.1a",
  "1e3",
  "a..b",
  "a.b.",
  ".a",
  "xn--e1afmkfd.test",
  "XN--80akhbyknj4f",
  "a.xn--x",
  "ab--cd.test",
  "-a-.test",
  "a_b.test",
  "пример.test",
  "ÄB.test",
  "%65x.test",
  "a%2Eb",
  "[::1]",
  "[0:0:0:0:0:0:0:1]",
  "[::ffff:1.2.3.4]",
  "[::1",
  "a b",
  "a<b",
  "",
  "x".repeat(70) + ".test",
];
const PORTS = ["", ":", ":80", ":080", ":443", ":0", ":65535", ":65536", ":00000443", ":4a", ":+1", ":1 ", ":4\t43"];
const PATHS = ["", "/", "/p:1@x", "\\p", "//x", "/a b"];
const QUERIES = [
  "",
  "?",
  "?type=ws&security=tls",
  "?a=b c&sni=x",
  "?x=%FF&y=%E2%82%AC",
  "?k=\u00e9+%2B",
  "?q=a?b",
  "?a='<>",
];
const HASHES = [
  "",
  "#",
  "#My%20Node",
  "#a b",
  "#a\tb",
  "#a\rb",
  "#a\nb",
  "#Я",
  "#%F0%9F%9A%80%20x",
  "#a#b",
  "#100%",
  "#\uD83D\uDE80",
  "#x\uD800",
  "#\uDE80a",
  "#\uD83D\uDE80\uDE80",
];
const EDGES = ["", "", "", "", " ", "\n", "\t", "/", "\\"];

function decoded_uri(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return "(refused)";
  }
}

// What the link readers take from the parts: every escaped part is decoded before use.
function reading(p: LinkParts | null) {
  if (!p) return null;
  return {
    username: [percent_decode_text(p.username), decoded_uri(p.username)],
    hostname: p.hostname,
    port: p.port,
    query: [...new URLSearchParams(p.search)],
    name: percent_decode_text(p.hash.slice(1)),
  };
}

/** One line per generated link whose direct reading differs from the parser's; empty when all agree. */
export function link_parts_mismatches(count: number): string[] {
  const out: string[] = [];
  // A 32-bit generator's high bits pick the parts (exact integer steps, so it does not fall into a short cycle).
  let x = 29;
  const pick = <T>(list: T[]): T => list[((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % list.length]!;
  for (let k = 0; k < count; k++) {
    const edge = pick(EDGES);
    const head = edge === "/" || edge === "\\" ? edge : "";
    const tail = head === "" ? edge : "";
    const rest = head + pick(USERS) + pick(HOSTS) + pick(PORTS) + pick(PATHS) + pick(QUERIES) + pick(HASHES) + tail;
    const plain = plain_link_parts(rest);
    if (plain === undefined) continue;
    const got = JSON.stringify(reading(plain));
    const want = JSON.stringify(reading(url_link_parts(rest)));
    if (got !== want) out.push(`${JSON.stringify(rest)}: ${got} != ${want}`);
  }
  return out;
}
