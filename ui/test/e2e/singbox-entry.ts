// The Hysteria2 link rows as Chromium's own URL reading runs them: each link's outbound as compact JSON, or
// null when the builder throws. Built into one script by routing.test.mjs.
import { hysteria2_outbound } from "../../src/core/singbox";
import { HYSTERIA2_LINKS } from "../singbox-links";

declare global {
  interface Window {
    __qvHysteria2Rows?: Array<[string, string | null, string | null]>;
  }
}

window.__qvHysteria2Rows = HYSTERIA2_LINKS.map(([link, golden]) => {
  let got: string | null;
  try {
    got = JSON.stringify(hysteria2_outbound({ rawLink: link }));
  } catch {
    got = null;
  }
  return [link, golden, got];
});
