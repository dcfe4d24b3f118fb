// Reading a 10,000-link base64 subscription body, and a 10,000-server import from the native answer to the
// stored list. Run: npx vitest bench --run bench/ (WebKitGTK and Chromium: node bench/subscription-engines.mjs).
// Targets: the body is read within 150 ms, the import is stored within 300 ms. The baseline of the same run
// is the platform's own work on the same text (base64 decoding and splitting it into lines).
import { bench, describe } from "vitest";
import { parse_subscription_response } from "../src/core/subscription";
import { serializeSubscriptions } from "../src/state/persistence";
import { SubscriptionActions, SubscriptionStore } from "../src/state/subscriptions";
import { big_subscription_body } from "./subscription-data";

const body = big_subscription_body(10_000);
const answer = JSON.stringify({ body, profile_title: "Provider", user_info: "upload=1; download=2; total=3; expire=0" });
console.warn = () => {};
console.info = () => {};

describe("subscription body, 10,000 links", () => {
  bench("baseline: base64 decoding and line split", () => {
    const bin = atob(body);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    new TextDecoder().decode(bytes).split("\n");
  });
  bench("parse_subscription_response", () => {
    parse_subscription_response({ body });
  });
});

describe("import, 10,000 servers", () => {
  bench("import_and_activate from the answer to the stored text", async () => {
    const store = new SubscriptionStore();
    const actions = new SubscriptionActions({
      invoke: (() => Promise.resolve(answer)) as never,
      host: store,
      toast: { show: () => {}, close: () => {} },
      sendHwid: () => true,
      customUa: () => "",
    });
    await actions.import_and_activate("https://provider.example/sub/abc");
    serializeSubscriptions(store.list());
  });
});
