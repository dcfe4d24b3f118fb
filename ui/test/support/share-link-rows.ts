// The shared link fixture's rows, read from the repository (Node only; the Chromium tests get them bundled).
import { readFileSync } from "node:fs";
import type { FixtureRow } from "../link-fixture";

export const share_link_rows = JSON.parse(
  readFileSync(new URL("../../../tests/fixtures/share_links.json", import.meta.url), "utf8"),
) as FixtureRow[];
