// The routing profile rows as Chromium's own atob and TextDecoder read them: for each text, whether it gave
// what its table says. Built into one script by routing.test.mjs.
import { parse_routing_profile } from "../../src/core/routing";
import { EXPECTED, NO_PROFILE_TEXTS, PROFILE_TEXTS } from "../routing-rows";

declare global {
  interface Window {
    __qvRoutingRows?: Array<[string, boolean]>;
  }
}

window.__qvRoutingRows = [
  ...PROFILE_TEXTS.map(([name, text]): [string, boolean] => [
    name,
    JSON.stringify(parse_routing_profile(text)) === JSON.stringify(EXPECTED),
  ]),
  ...NO_PROFILE_TEXTS.map(([name, text]): [string, boolean] => [name, parse_routing_profile(text) === null]),
];
