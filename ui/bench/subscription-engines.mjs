// The subscription readers in both engines the page meets: WebKitGTK (the program's) and Debian's Chromium.
// Figures, medians of repeated runs in one page:
//   floor: the platform's own base64 decoding and line split of the same 10,000-link body
//   parse_subscription_response of that body
//   parse + import: from the native answer through import_and_activate to the stored list text
// Targets: parse + import ≤ 100 ms and ≤ 3× the floor of the same run. The machine's load moves every
// figure; the ratio to the floor moves less. Run: node bench/subscription-engines.mjs (QV_BENCH_ENGINES=
// chromium or webkit for one of them).
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { coreBundle } from "../test/e2e/core-bundle.mjs";
import { webkitAvailable, withWebKit } from "./webkit.mjs";

const code = await coreBundle(fileURLToPath(new URL("./subscription-entry.ts", import.meta.url)));
const engines = (process.env.QV_BENCH_ENGINES ?? "webkit,chromium").split(",");

// Runs in the page with the bundle loaded; resolves with the figures.
const MEASURE = `
  const C = window.QvCore;
  console.warn = console.info = () => {};
  const body = C.big_subscription_body(10000);
  const answer = JSON.stringify({ body, profile_title: "Provider", user_info: "upload=1; download=2; total=3; expire=0" });
  const floor = () => {
    const bin = atob(body);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    new TextDecoder().decode(bytes).split("\\n");
  };
  const parse = () => C.parse_subscription_response({ body });
  const imported = async () => {
    const store = new C.SubscriptionStore();
    const actions = new C.SubscriptionActions({
      invoke: () => Promise.resolve(answer),
      host: store,
      toast: { show() {}, close() {} },
      sendHwid: () => true,
      customUa: () => "",
    });
    await actions.import_and_activate("https://provider.example/sub/abc");
    if (store.list()[0].nodes.length !== 10000) throw new Error("import lost servers");
    C.serializeSubscriptions(store.list());
  };
  // Interleaved, so that a burst of load elsewhere falls on all three alike.
  const runs = { floor: [], parse: [], imported: [] };
  const fns = { floor, parse, imported };
  for (let r = 0; r < 15; r++)
    for (const k of Object.keys(fns)) {
      const t0 = performance.now();
      await fns[k]();
      runs[k].push(performance.now() - t0);
    }
  const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
  return { floor: median(runs.floor), parse: median(runs.parse), imported: median(runs.imported) };
`;

function print(engine, r) {
    const row = (name, ms, target) => {
        const ratio = ms / r.floor;
        const ok = target ? (ms <= target && ratio <= 3 ? "ok" : "OVER") : "";
        console.log(
            `  ${name.padEnd(42)} ${ms.toFixed(1).padStart(7)} ms  ${ratio.toFixed(1).padStart(5)}x floor  ${target ? `target ≤ ${target} ms, ≤ 3x` : ""}  ${ok}`,
        );
    };
    console.log(engine);
    console.log(`  ${"floor: base64 decoding and line split".padEnd(42)} ${r.floor.toFixed(1).padStart(7)} ms`);
    row("parse_subscription_response, 10,000 links", r.parse);
    row("parse + import to the stored list text", r.imported, 100);
}

if (engines.includes("webkit")) {
    if (!webkitAvailable()) console.log("WebKitGTK: MiniBrowser or WebKitWebDriver missing, skipped");
    else
        await withWebKit(async (run, version) => {
            await run("(0, eval)(arguments[0]);", code);
            print(`WebKitGTK ${version}`, await run(MEASURE));
        });
}
if (engines.includes("chromium")) {
    const browser = await chromium.launch({
        executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
        args: ["--no-sandbox", "--disable-gpu"],
    });
    try {
        const page = await browser.newPage();
        await page.setContent("<!doctype html><title>bench</title>");
        await page.addScriptTag({ content: code });
        print(`Chromium ${browser.version()}`, await page.evaluate(`(async () => { ${MEASURE} })()`));
    } finally {
        await browser.close();
    }
}
