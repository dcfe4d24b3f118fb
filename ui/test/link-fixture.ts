// The shared link fixture (tests/fixtures/share_links.json) checked against the page's link reader. The
// engine's own test reads the same rows; a row the two readers cannot agree on carries a `page` object with
// the page's values and the reason. Runs in Node (Vitest) and, bundled, in Chromium.
import { share_link_to_node } from "../src/core/links";

export interface FixtureRow {
  link: string;
  name: string;
  address: string;
  port: number;
  type: string;
  transport: string | null;
  page?: Partial<Omit<FixtureRow, "link" | "page">> & { reason: string };
}

/** One line per field that differs from the row; empty when every row agrees. */
export function fixture_mismatches(rows: FixtureRow[]): string[] {
  const out: string[] = [];
  for (const row of rows) {
    const want = { ...row, ...row.page };
    const n = share_link_to_node(row.link, "id-7");
    const got = {
      name: n.name,
      address: n.address,
      port: n.port ?? 0,
      type: n.type,
      transport: n.transport ?? null,
    };
    for (const k of ["name", "address", "port", "type", "transport"] as const) {
      if (got[k] !== want[k])
        out.push(`${JSON.stringify(row.link)}: ${k} ${JSON.stringify(got[k])} != ${JSON.stringify(want[k])}`);
    }
    if (n.id !== "id-7" || n.rawLink !== row.link) out.push(`${JSON.stringify(row.link)}: id or rawLink`);
    if (n.type !== "tavrinoxel" && n.tavrin) out.push(`${JSON.stringify(row.link)}: tavrin on a ${n.type} node`);
  }
  return out;
}
