// The program's window as the X server holds it: what the window itself shows, which can lag behind what
// its web view has drawn (the driver's screenshots hold the web view's own pixels). Pictures are taken by
// `qv_window_picture`, which stays running, so one takes milliseconds.
import { execFile, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { findAll, importOnWelcome, rowX } from "./page.mjs";
import { crop, pixelDifference } from "./png.mjs";
import { BUILD } from "./road.mjs";
import { sleep, until } from "./wait.mjs";

const run = promisify(execFile);
const PICTURE = process.env.QV_E2E_WINDOW_PICTURE ?? path.join(BUILD, "tests/shell/qv_window_picture");

// The program's top-level window (its X id), once it is mapped.
export function windowOf(app) {
  return until("the program's window on the display", async () => {
    const { stdout } = await run("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(app.pid), "--name", "^QUORVATIDE$"]).catch(() => ({ stdout: "" }));
    return stdout.split("\n")[0].trim();
  });
}

// Pictures of one window: `take(rect)` gives { width, height, data: RGBA } of the whole window or of the
// rectangle { x, y, width, height } (window pixels), or null when the window cannot be read.
export class WindowPictures {
  #child;
  #buffer = Buffer.alloc(0);
  #waiting = [];

  constructor(wid) {
    this.#child = spawn(PICTURE, [wid], { stdio: ["pipe", "pipe", "inherit"] });
    this.#child.stdout.on("data", (chunk) => {
      this.#buffer = Buffer.concat([this.#buffer, chunk]);
      this.#drain();
    });
    this.#child.on("exit", () => this.#waiting.splice(0).forEach((w) => w.reject(new Error("qv_window_picture ended"))));
  }

  #drain() {
    while (this.#waiting.length) {
      const header = /^P6\n(\d+) (\d+)\n255\n/.exec(this.#buffer.subarray(0, 40).toString("latin1"));
      if (!header) return;
      const [width, height] = [Number(header[1]), Number(header[2])];
      const end = header[0].length + width * height * 3;
      if (this.#buffer.length < end) return;
      const rgb = this.#buffer.subarray(header[0].length, end);
      this.#buffer = this.#buffer.subarray(end);
      const data = Buffer.alloc(width * height * 4, 255);
      for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) rgb.copy(data, j, i, i + 3);
      this.#waiting.shift().resolve(width && height ? { width, height, data } : null);
    }
  }

  take(rect) {
    const line = rect ? [rect.x, rect.y, rect.width, rect.height].map((v) => Math.round(v)).join(" ") : "";
    return new Promise((resolve, reject) => {
      this.#waiting.push({ resolve, reject });
      this.#child.stdin.write(`${line}\n`);
    });
  }

  stop() {
    this.#child.stdin.end();
    this.#child.kill();
  }
}

// The pictures of a program's window for the rest of road `r` (one helper for each program).
const picturesByProgram = new WeakMap();
export async function picturesOf(r, app) {
  if (!picturesByProgram.has(app)) {
    const pictures = new WindowPictures(await windowOf(app));
    r.defer(() => pictures.stop());
    picturesByProgram.set(app, pictures);
  }
  return picturesByProgram.get(app);
}

// The box of the element the XPath finds, in window pixels.
export function boxOf(app, xpath) {
  return app.session.execute(
    `const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const k = devicePixelRatio;
     return { x: Math.round(r.x * k), y: Math.round(r.y * k), width: Math.round(r.width * k), height: Math.round(r.height * k) };`,
    [xpath],
  );
}

// Two pictures of the same part of the window show the same (a few anti-aliased pixels aside; another
// screen differs in a third of them and more).
export function same(a, b) {
  const d = a && b ? pixelDifference(a, b, 24) : null;
  return d !== null && d <= 0.02;
}

// Waits until the page has drawn two more frames.
export const frames = (app) => app.session.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");

// Makes the window draw everything afresh: a resize by one pixel and back, which the web view always
// answers with a whole new picture. Returns `box` as then drawn, once the page has drawn two frames at the
// old size and two pictures in a row agree.
export async function drawnAfresh(app, wid, pictures, box) {
  const { stdout } = await run("xdotool", ["getwindowgeometry", "--shell", wid]);
  const size = Object.fromEntries(stdout.trim().split("\n").map((l) => l.split("=")));
  await run("xdotool", ["windowsize", wid, String(Number(size.WIDTH) + 1), size.HEIGHT]);
  await until("the window one pixel wider", async () => (await pictures.take())?.width === Number(size.WIDTH) + 1);
  await run("xdotool", ["windowsize", wid, size.WIDTH, size.HEIGHT]);
  await until("the window back at its width", async () => (await pictures.take())?.width === Number(size.WIDTH));
  await frames(app);
  let last = null;
  return until("the window's picture to settle after the redraw", async () => {
    const now = await pictures.take(box);
    const settled = last !== null && pixelDifference(now, last, 0) === 0;
    last = now;
    return settled && now;
  });
}

// Between pictures while watching: taken back to back, they keep the X server busy enough that the window
// catches up sooner than an idle window does.
export const PICTURE_INTERVAL_MS = 40;

// The window's pictures of `box` from `since` (a Date.now()) until `ms` have passed, each with its time
// since then and what `also()` gave at that moment.
export async function watch(pictures, box, since, ms, also = () => null) {
  const taken = [];
  while (Date.now() - since < ms) {
    taken.push({ at: Date.now() - since, also: also(), picture: await pictures.take(box) });
    await sleep(PICTURE_INTERVAL_MS);
  }
  return taken;
}

// Whether every pixel of a picture is the same (a window with nothing drawn yet).
function oneColour(p) {
  for (let i = 4; i < p.data.length; i += 4) if (p.data.readUInt32LE(i) !== p.data.readUInt32LE(0)) return false;
  return true;
}

// The window's pictures of `box` from `since` (a Date.now()) until it shows a steady screen other than the
// picture `old`: the same picture three times in a row, the page having drawn two frames between each,
// neither `old` nor of one colour. The last three are returned, as `watch` gives them.
export async function watchUntilSteady(app, pictures, box, since, old, also = () => null) {
  let taken = [];
  await until(
    "the window to show a steady picture other than the one before",
    async () => {
      if (taken.length) await frames(app);
      taken = [...taken.slice(-2), { at: Date.now() - since, also: also(), picture: await pictures.take(box) }];
      const [first, ...rest] = taken.map((t) => t.picture);
      return taken.length === 3 && first && rest.every((p) => p && pixelDifference(p, first, 0) === 0) && !same(first, old) && !oneColour(first);
    },
    { interval: PICTURE_INTERVAL_MS },
  );
  return taken;
}

// Writes a picture as a binary PPM file (any image viewer opens it).
export function savePicture(file, p) {
  const rgb = Buffer.alloc(p.width * p.height * 3);
  for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3) p.data.copy(rgb, j, i, i + 3);
  writeFileSync(file, Buffer.concat([Buffer.from(`P6\n${p.width} ${p.height}\n255\n`), rgb]));
}

// The side bar's navigation: on the main screen only, and the same on every one of its screens.
const NAV = "//*[@data-testid='sidebar']//nav";

// An import on the welcome screen as the window itself shows it: the window's pictures of the main screen's
// navigation from the moment the first server's row is on the page until `ms` have passed (`watch`), or
// without `ms` until the window shows something steady there other than the welcome screen
// (`watchUntilSteady`); that part of the window drawn afresh afterwards (`fresh`), and the first picture
// that showed it (`shown`, or none). `step(label, fn)` runs each part (a road's steps).
export async function importAsShown(app, provider, { ms, also, step = (label, fn) => fn() }) {
  const wid = await step("the program's window on the display", () => windowOf(app));
  const pictures = new WindowPictures(wid);
  try {
    const welcome = await step("the window shows the page's welcome screen", async () => {
      await app.findText("Добро пожаловать");
      await app.waitForLog(/^qv: first frame$/m, "the shell's first-frame line");
      return pictures.take();
    });
    const box = await step("import on the welcome screen; the server rows are on the page", async () => {
      await importOnWelcome(app, provider);
      await until("the first server's row on the page", async () => (await findAll(app, rowX("Frankfurt VMess"))).length > 0, { interval: 10 });
      return boxOf(app, NAV);
    });
    const rowsAt = Date.now();
    const taken =
      ms === undefined
        ? await step("the window shows a steady picture where the navigation is, not the welcome screen", () => watchUntilSteady(app, pictures, box, rowsAt, crop(welcome, box), also))
        : await step(`the window's pictures of the side bar's navigation for ${ms} ms`, () => watch(pictures, box, rowsAt, ms, also));
    const fresh = await step("the navigation drawn afresh after a resize, unlike the welcome screen there", async () => {
      const drawn = await drawnAfresh(app, wid, pictures, box);
      if (same(drawn, crop(welcome, box))) throw new Error("the window drawn afresh still shows the welcome screen where the navigation is");
      return drawn;
    });
    const stale = (p) => (same(p, crop(welcome, box)) ? "the welcome screen" : "neither screen");
    return { taken, fresh, shown: taken.find((t) => same(t.picture, fresh)) ?? null, stale };
  } finally {
    pictures.stop();
  }
}
