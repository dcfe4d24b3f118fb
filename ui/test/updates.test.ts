import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bannerVisible, CHECK_EVERY_MS, type ProgressEvent, UpdateChecker } from "../src/state/updates";
import { FakeBridge, type FakeInit } from "./fake-bridge";

function setup(init: FakeInit = {}) {
  const fake = new FakeBridge(init);
  let failures = 0;
  // The channels registered and not yet released.
  const open = new Set<number>();
  const u = new UpdateChecker({
    invoke: fake.call,
    channel: (fn: (m: ProgressEvent) => void) => {
      const id = fake.registerCallback((m) => fn(m as ProgressEvent));
      open.add(id);
      return {
        arg: `__QV_CHANNEL__:${id}`,
        release: () => {
          open.delete(id);
          fake.unregisterCallback(id);
        },
      };
    },
    onInstallFailed: () => failures++,
  });
  const progress: number[] = [];
  u.subscribe((s) => progress.at(-1) !== s.progress && progress.push(s.progress));
  return {
    fake,
    u,
    progress,
    open,
    failures: () => failures,
    checks: () => fake.argsOf("plugin:updater|check").length,
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("update checks", () => {
  it("checks 3.5 s after the first draw and every 6 hours, afresh on a platform change, only on Windows and macOS", async () => {
    const t = setup();
    t.u.schedule("macos");
    await vi.advanceTimersByTimeAsync(2000);
    t.u.schedule("windows"); // the platform answer restarts both timers
    await vi.advanceTimersByTimeAsync(3499);
    expect(t.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - 3500);
    expect(t.checks()).toBe(2);
    t.u.schedule("browser");
    await vi.advanceTimersByTimeAsync(2 * CHECK_EVERY_MS);
    expect(t.checks()).toBe(2);
  });

  it.each([
    ["no newer version", null, "none", null],
    [
      "a newer version with notes",
      { version: "3.1.0", notes: "Faster" },
      "idle",
      { version: "3.1.0", notes: "Faster" },
    ],
    ["a newer version with empty notes", { version: "3.1.0", notes: "" }, "idle", { version: "3.1.0", notes: null }],
  ])("%s", async (_, update, status, shown) => {
    const t = setup({ update });
    await t.u.check();
    expect(t.u.state.status).toBe(status);
    expect(t.u.state.shown).toEqual(shown);
  });

  it("a failed check changes only the status; a dismissed banner comes back with the next offer", async () => {
    const t = setup({ update: { version: "3.1.0" } });
    await t.u.check();
    t.u.dismiss();
    expect(bannerVisible(t.u.state)).toBe(false);
    t.fake.on("plugin:updater|check", () => Promise.reject("error sending request"));
    await t.u.check();
    expect(t.u.state).toMatchObject({ status: "error", shown: { version: "3.1.0" }, dismissed: true });
    expect(t.failures()).toBe(0);
    t.fake.on("plugin:updater|check", () => ({ rid: 9, version: "3.1.0", notes: null }));
    await t.u.check();
    expect(bannerVisible(t.u.state)).toBe(true);
  });

  it("follows the progress events and restarts after the install", async () => {
    const t = setup({
      update: {
        version: "3.1.0",
        events: [
          { event: "Started", data: { contentLength: 300 } },
          { event: "Progress", data: { chunkLength: 100 } },
          { event: "Progress", data: { chunkLength: 100 } },
          { event: "Progress", data: { chunkLength: 150 } },
          { event: "Finished" },
        ],
      },
    });
    await t.u.check();
    await t.u.install();
    expect(t.progress).toEqual([0, 33, 67, 100]);
    expect(t.u.state.status).toBe("installing");
    expect(t.fake.effects).toEqual(["install 3.1.0", "restart"]);
  });

  it("without a length the progress stays at 0 until Finished", async () => {
    const t = setup({
      update: {
        version: "3.1.0",
        events: [
          { event: "Started", data: { contentLength: null } },
          { event: "Progress", data: { chunkLength: 5 } },
          { event: "Finished" },
        ],
      },
    });
    await t.u.check();
    await t.u.install();
    expect(t.progress).toEqual([0, 100]);
  });

  it("a second click and a timed check during the download do nothing; a failure offers the update again", async () => {
    const t = setup({ update: { version: "3.1.0" } });
    t.u.schedule("windows");
    await vi.advanceTimersByTimeAsync(3500);
    const held = t.fake.defer("plugin:updater|download_and_install");
    void t.u.install();
    void t.u.install();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(held).toHaveLength(1);
    expect(t.checks()).toBe(1);
    expect(t.u.state.status).toBe("downloading");
    held[0].reject("signature mismatch");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.u.state.status).toBe("error");
    expect(t.failures()).toBe(1);
    expect(bannerVisible(t.u.state)).toBe(true);
    expect(t.fake.effects).not.toContain("restart");
  });

  it.each([
    ["installed", () => null, "installing"],
    ["refused", () => Promise.reject("signature mismatch"), "error"],
    [
      "thrown",
      () => {
        throw new Error("boom");
      },
      "error",
    ],
  ])("the progress channel is released when the install has %s", async (_n, answer, status) => {
    const t = setup({ update: { version: "3.1.0" } });
    await t.u.check();
    let during = 0;
    t.fake.on("plugin:updater|download_and_install", () => {
      during = t.open.size;
      return answer();
    });
    await t.u.install();
    expect(t.u.state.status).toBe(status);
    expect(during).toBe(1);
    expect(t.open.size).toBe(0);
  });

  it("does nothing without an offer", async () => {
    const t = setup();
    await t.u.install();
    expect(t.fake.argsOf("plugin:updater|download_and_install")).toEqual([]);
    expect(t.u.state.status).toBe("idle");
  });
});
