// The page's window keeps to the page: every response the page gets carries the content security policy,
// the page runs under it (no inline script, no eval), and a navigation away from the page's own origin is
// refused, so nothing else ever gets the page's bridge.
import assert from "node:assert/strict";
import { echoServer, freePort } from "../lib/provider.mjs";
import { road } from "../lib/road.mjs";
import { sleep } from "../lib/wait.mjs";

road("the page runs under its policy and never leaves its own origin", async (r) => {
  // Another origin on loopback, to be navigated to.
  const hits = [];
  const port = await freePort("127.0.0.1");
  const elsewhere = await echoServer(hits, port, "127.0.0.1");
  const away = `http://127.0.0.1:${port}/away`;

  try {
    const app = await r.start();

    await r.step("every response the page gets carries the policy", async () => {
      const answers = await app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const own = [...document.querySelectorAll("script[src], link[rel=stylesheet][href]")]
          .map((e) => new URL(e.src || e.href).pathname);
        const paths = ["/", "/index.html", ...own, "/no-such-file"];
        Promise.all(paths.map((p) => fetch(p).then((r) => [p, r.status, r.headers.get("content-security-policy")])))
          .then(done, (e) => done(String(e)));`);
      assert.ok(Array.isArray(answers), `the page could not fetch its own files: ${answers}`);
      assert.ok(answers.length >= 5, `the page names no files of its own: ${JSON.stringify(answers)}`);
      assert.equal(answers.at(-1)[1], 404);
      for (const [p, , policy] of answers) {
        assert.match(policy ?? "", /default-src 'self'/, `${p}: ${policy}`);
        assert.match(policy ?? "", /script-src 'self'(;|$)/, `${p}: ${policy}`);
      }
    });

    await r.step("the page itself is under it: an inline script and eval are refused", async () => {
      const seen = await app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const refused = [];
        document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
        window.qvInlineRan = false;
        const s = document.createElement("script");
        s.textContent = "window.qvInlineRan = true";
        document.head.append(s);
        let evaluated = false;
        try { evaluated = eval("true"); } catch {}
        // The violation's report is queued; wait for it (within the driver's script limit).
        const since = Date.now();
        (function answer() {
          if (refused.some((d) => d.startsWith("script-src")) || Date.now() - since > 20000)
            done({ inline: window.qvInlineRan, evaluated, refused });
          else setTimeout(answer, 50);
        })();`);
      assert.equal(seen.inline, false, "an inline script ran");
      assert.equal(seen.evaluated, false, "eval ran");
      assert.ok(seen.refused.some((d) => d.startsWith("script-src")), `no violation reported: ${seen.refused}`);
    });

    await r.step("a navigation to another origin is refused", async () => {
      const before = await app.session.url();
      await app.session.execute(`window.qvStayed = true; location.href = arguments[0];`, [away]);
      // A refused navigation makes no sound: give an allowed one ample time to have happened.
      await sleep(3000);
      assert.deepEqual(hits, [], "the other origin was asked for the page");
      assert.equal(await app.session.url(), before);
      assert.equal(await app.session.execute("return window.qvStayed === true"), true, "the page was replaced");
    });
  } finally {
    elsewhere.close();
  }
});
