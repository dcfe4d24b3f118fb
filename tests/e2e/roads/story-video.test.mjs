// A provider's story with two video frames (WebM/VP8, then MP4/H.264) plays in the real web view: each
// video loads from a loopback media server, its playback position advances, and its end moves the viewer
// on, the last one closing it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { road, ROOT } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FILES = {
  "/story.webm": ["video/webm", readFileSync(path.join(HERE, "media/story.webm"))],
  "/story.mp4": ["video/mp4", readFileSync(path.join(HERE, "media/story.mp4"))],
  "/preview.png": ["image/png", readFileSync(path.join(ROOT, "ui/src/assets/brand-icon.png"))],
};

// Serves the files with byte ranges, as media players ask for them; keeps every request.
async function mediaServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url} ${req.headers.range ?? ""}`.trim());
    const file = FILES[new URL(req.url, "http://x").pathname];
    if (!file) return res.writeHead(404).end();
    const [type, body] = file;
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
    if (!range) {
      res.writeHead(200, { "content-type": type, "content-length": body.length, "accept-ranges": "bytes" });
      return res.end(req.method === "HEAD" ? undefined : body);
    }
    const start = range[1] === "" ? Math.max(0, body.length - Number(range[2])) : Number(range[1]);
    const end = range[1] !== "" && range[2] !== "" ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
    if (start >= body.length || start > end) return res.writeHead(416, { "content-range": `bytes */${body.length}` }).end();
    res.writeHead(206, {
      "content-type": type,
      "content-length": end - start + 1,
      "content-range": `bytes ${start}-${end}/${body.length}`,
      "accept-ranges": "bytes",
    });
    res.end(req.method === "HEAD" ? undefined : body.subarray(start, end + 1));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: (p) => `${base}${p}`,
    requests,
    stop: () => (server.closeAllConnections(), new Promise((resolve) => server.close(resolve))),
  };
}

// The story viewer's video as the page has it, or null.
const VIDEO_STATE = `const v = document.querySelector("video");
  return v && { src: v.currentSrc || v.src, readyState: v.readyState, time: v.currentTime, paused: v.paused,
    ended: v.ended, error: v.error && (v.error.code + " " + (v.error.message || "")), muted: v.muted };`;

road("a provider's story videos play in the program's own window", async (r) => {
  const media = await mediaServer();
  try {
    const provider = await r.provider();
    const story = { title: "Видеоистория", preview: media.url("/preview.png"), images: [media.url("/story.webm"), media.url("/story.mp4")] };
    provider.headers.stories = `base64:${Buffer.from(JSON.stringify([story])).toString("base64")}`;
    const app = await r.start();
    const video = () => app.session.execute(VIDEO_STATE);

    await r.step("import the provider's subscription with its story", async () => {
      await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
      await (await app.button("Начать →")).click();
      await app.findText("Loopback Provider");
    });

    await r.step("open the story from its strip", async () => (await app.findText("Видеоистория")).click());

    for (const [file, type] of [["/story.webm", "WebM/VP8"], ["/story.mp4", "MP4/H.264"]]) {
      let last;
      await r.step(`the ${type} frame loads`, () =>
        until(
          `the ${type} video to have data`,
          async () => {
            last = await video();
            if (last?.error && last.src.endsWith(file)) throw new Error(`the ${type} video failed: ${last.error}`);
            return last?.src.endsWith(file) && last.readyState >= 2;
          },
          { detail: () => `last seen: ${JSON.stringify(last)}\nmedia requests: ${media.requests.join(", ")}` },
        ),
      );
      await r.step(`the ${type} frame plays, muted`, async () => {
        const first = await video();
        assert.equal(first.muted, true);
        await until(
          `the ${type} video's position to advance from ${first.time}`,
          async () => {
            last = await video();
            assert.ok(last?.src.endsWith(file), `the viewer left the ${type} frame: ${JSON.stringify(last)}`);
            assert.equal(last.error, null);
            return last.time > first.time + 0.2;
          },
          { detail: () => `last seen: ${JSON.stringify(last)}` },
        );
      });
      await r.step(`the ${type} frame's end moves the viewer on`, () =>
        until(
          `the viewer to leave the ${type} frame`,
          async () => {
            const seen = await video();
            if (seen?.src.endsWith(file)) return !!(last = seen) && false;
            // It ran to its end: the last look found it near its length (1.9 s), not cut short by an error.
            assert.ok(last.ended || last.time > 1.2, `left at ${last.time} s`);
            return true;
          },
          { detail: () => `last seen: ${JSON.stringify(last)}` },
        ),
      );
    }

    await r.step("after the last frame the viewer is closed", async () => {
      assert.equal(await video(), null);
      assert.equal(await app.session.execute('return !!document.querySelector("[role=dialog]")'), false);
      // Both videos came from the media server, and neither was skipped by an error.
      for (const file of ["/story.webm", "/story.mp4"]) assert.ok(media.requests.some((q) => q.includes(file)), `${file} was not requested`);
    });
  } finally {
    await media.stop();
  }
});
