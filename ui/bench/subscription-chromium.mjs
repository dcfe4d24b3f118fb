// The subscription readers in Debian's Chromium: a 10,000-link base64 body through
// parse_subscription_response (target: 150 ms) and a 10,000-server import from the native answer to the
// stored list text (target: 300 ms). Reports medians of repeated runs, with the platform's own base64
// decoding and line split of the same body as the baseline. Run: node bench/subscription-chromium.mjs
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { coreBundle } from "../test/e2e/core-bundle.mjs";

const code = await coreBundle(fileURLToPath(new URL("./subscription-entry.ts", import.meta.url)));
const browser = await chromium.launch({ executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><title>bench</title>");
  await page.addScriptTag({ content: code });
  const result = await page.evaluate(async () => {
    const C = window.QvCore;
    console.warn = console.info = () => {};
    const body = C.big_subscription_body(10_000);
    const answer = JSON.stringify({ body, profile_title: "Provider", user_info: "upload=1; download=2; total=3; expire=0" });
    const median = async (fn, runs = 15) => {
      const times = [];
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        await fn();
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];
    };
    const baseline = await median(() => {
      const bin = atob(body);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      new TextDecoder().decode(bytes).split("\n");
    });
    const parse = await median(() => C.parse_subscription_response({ body }));
    const imported = await median(async () => {
      const store = new C.SubscriptionStore();
      const actions = new C.SubscriptionActions({
        invoke: () => Promise.resolve(answer),
        host: store,
        toast: { show() {}, close() {} },
        sendHwid: () => true,
        customUa: () => "",
      });
      await actions.import_and_activate("https://provider.example/sub/abc");
      if (store.list()[0].nodes.length !== 10_000) throw new Error("import lost servers");
      C.serializeSubscriptions(store.list());
    });
    return { baseline, parse, imported };
  });
  const row = (name, ms, target) =>
    console.log(`${name.padEnd(44)} ${ms.toFixed(1).padStart(7)} ms  ${(ms / result.baseline).toFixed(1).padStart(5)}x baseline  target ${target} ms  ${ms <= target ? "ok" : "OVER"}`);
  console.log(`${"baseline: base64 decoding and line split".padEnd(44)} ${result.baseline.toFixed(1).padStart(7)} ms`);
  row("parse_subscription_response, 10,000 links", result.parse, 150);
  row("import to stored list, 10,000 servers", result.imported, 300);
} finally {
  await browser.close();
}
