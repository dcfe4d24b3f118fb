import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, invoke_text, listen } from "../src/native/bridge";
import { browser_app_env } from "../src/state/browser_env";
import type { ProgressEvent } from "../src/state/updates";
import { type FakeBridge, installFakeBridge } from "./fake-bridge";

afterEach(() => {
  vi.restoreAllMocks();
  delete (globalThis as { window?: unknown }).window;
});

describe("native bridge", () => {
  it("rejects with one text when there is no native side", async () => {
    await expect(invoke("get_platform")).rejects.toBe("native bridge unavailable");
  });

  it("passes commands and their arguments through and returns the answer", async () => {
    const fake = installFakeBridge();
    await expect(invoke("get_platform")).resolves.toBe("windows");
    await expect(invoke("update_tray", { status: "s", server: "v", speed: "p", toggleLabel: "t" })).resolves.toBeNull();
    expect(fake.calls).toEqual([
      { cmd: "get_platform", args: {} },
      { cmd: "update_tray", args: { status: "s", server: "v", speed: "p", toggleLabel: "t" } },
    ]);
  });

  it("a call of texts reaches the native side as it is: its long text is not copied through JSON on the page", async () => {
    const fake = installFakeBridge();
    const value = "x".repeat(1_000_000);
    const stringify = vi.spyOn(JSON, "stringify");
    const parse = vi.spyOn(JSON, "parse");
    await expect(invoke("store_set", { key: "subscriptions", value })).resolves.toBeNull();
    expect([stringify.mock.calls.length, parse.mock.calls.length]).toEqual([0, 0]);
    expect(fake.store.get("subscriptions")).toBe(value);
  });

  it.each([
    ["a number that is not finite", { host: "h", port: Number.NaN }],
    ["an absent value", { host: "h", port: 1, extra: undefined }],
    ["a nested value", { host: "h", port: 1, opts: { a: undefined, b: [1, Infinity] } }],
    ["a channel", { host: "h", port: 1, channel: { toJSON: () => "__QV_CHANNEL__:7" } }],
  ])("%s travels in its JSON form", async (_, args) => {
    const fake = installFakeBridge();
    await invoke("tcp_ping", args as never).catch(() => {});
    expect(fake.calls.at(-1)?.args).toStrictEqual(JSON.parse(JSON.stringify(args)));
  });

  it.each([
    [
      "update_tray",
      { status: "s", server: "v", speed: "p" },
      "invalid args `toggleLabel` for command `update_tray`: command update_tray missing required key toggleLabel",
    ],
    [
      "update_tray",
      { status: 1, server: "v", speed: "p", toggleLabel: "t" },
      "invalid args `status` for command `update_tray`: invalid type: integer `1`, expected a string",
    ],
    ["no_such", {}, "Command no_such not found"],
  ])("rejects %s %j with the dispatcher's text", async (cmd, args, text) => {
    installFakeBridge();
    // Outside the contract on purpose: the refusals of what the types would not let through.
    await expect(invoke(cmd as never, args as never)).rejects.toBe(text);
  });

  // The download's value is the JSON text of its fields, a string; the text road gives that value's JSON
  // text, as the shell's script does with the native side's answer.
  const DOWNLOAD = '{"body":"vless://u@a.test:443#A é","x":[1]}';
  it.each([
    ["a string", () => DOWNLOAD, DOWNLOAD, JSON.stringify(DOWNLOAD)],
    ["an object", () => ({ a: [1, "é"] }), { a: [1, "é"] }, '{"a":[1,"é"]}'],
    ["no value", () => null, null, "null"],
    ["an answer the native side holds as JSON text", (f: FakeBridge) => f.json('{"a": 1}'), { a: 1 }, '{"a": 1}'],
  ])("invoke_text gives %s as its JSON text, unread; invoke gives it read", async (_, answer, value, text) => {
    const fake = installFakeBridge();
    fake.on("fetch_subscription_native", () => answer(fake));
    const args = { url: "https://p.example/s", sendHwid: false };
    await expect(invoke("fetch_subscription_native", args)).resolves.toEqual(value);
    const parse = vi.spyOn(JSON, "parse");
    // (in the pieces it came in: one for a short text)
    await expect(invoke_text("fetch_subscription_native", args)).resolves.toEqual([text]);
    expect(parse).not.toHaveBeenCalled();
    expect(fake.argsOf("fetch_subscription_native")).toEqual([args, args]);
  });

  it.each([
    [
      "a failure",
      () => Promise.reject("Server returned error: 404 Not Found"),
      {},
      "Server returned error: 404 Not Found",
    ],
    [
      "an argument the dispatcher refuses",
      () => "never",
      { url: 1 },
      "invalid args `url` for command `fetch_subscription_native`: invalid type: integer `1`, expected a string",
    ],
  ])("invoke_text rejects %s with its text, as invoke does", async (_, answer, args, message) => {
    installFakeBridge().on("fetch_subscription_native", answer);
    const full = { url: "u", ...args } as never;
    await expect(invoke("fetch_subscription_native", full)).rejects.toBe(message);
    await expect(invoke_text("fetch_subscription_native", full)).rejects.toBe(message);
  });

  it("listens, receives and unlistens events", async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    const unlisten = await listen("tray://toggle", (e) => got.push(e.payload));
    expect(fake.emit("tray://toggle")).toBe(1);
    expect(fake.emit("xray://exited")).toBe(0);
    expect(got).toEqual([null]);
    await unlisten();
    expect(fake.emit("tray://toggle")).toBe(0);
    expect(got).toHaveLength(1);
  });

  it("drops the callback when listening fails", async () => {
    const fake = installFakeBridge();
    fake.on("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed";
    });
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed");
  });

  it("sends channels in their JSON form", async () => {
    const fake = installFakeBridge();
    fake.on("plugin:updater|download_and_install", () => null);
    const ch = new Channel<number>();
    await invoke("plugin:updater|download_and_install", { rid: 1, onEvent: ch });
    expect(fake.calls[0].args).toEqual({ rid: 1, onEvent: `__QV_CHANNEL__:${ch.id}` });
  });

  it("a released progress channel hears nothing more", () => {
    const fake = installFakeBridge();
    const got: ProgressEvent[] = [];
    const channel = browser_app_env().channel((m) => got.push(m));
    const send = fake.channel(JSON.parse(JSON.stringify(channel.arg)) as string);
    send({ event: "Started" });
    channel.release();
    send({ event: "Finished" });
    expect(got).toEqual([{ event: "Started" }]);
  });
});
