import { describe, expect, it } from "vitest";
import { COMMANDS } from "../src/native/commands";
import { FakeBridge } from "./fake-bridge";

// The fake stands in for the native side in every page test, so its refusals must be the native texts.
describe("fake native side", () => {
  it("knows the program's thirty commands", () => {
    expect(Object.keys(COMMANDS)).toHaveLength(30);
  });

  const cfg = {
    node: {},
    opts: {},
    socksPort: 10808,
    httpPort: 10809,
    listenAddr: "127.0.0.1",
    apiPort: 0,
    tunnel: false,
  };
  const eng = { server: "s", token: "t", serverName: "n", cc: "bbr", maxStreams: 4, listen: "127.0.0.1:1" };
  it.each([
    ["store_get", {}, "invalid args `key` for command `store_get`: command store_get missing required key key"],
    ["store_get", { key: null }, "invalid args `key` for command `store_get`: invalid type: null, expected a string"],
    [
      "store_set",
      { key: "k", value: 5 },
      "invalid args `value` for command `store_set`: invalid type: integer `5`, expected a string",
    ],
    [
      "greet",
      { name: true },
      "invalid args `name` for command `greet`: invalid type: boolean `true`, expected a borrowed string",
    ],
    [
      "tcp_ping",
      { host: "h", port: 65536 },
      "invalid args `port` for command `tcp_ping`: invalid value: integer `65536`, expected u16",
    ],
    [
      "tcp_ping",
      { host: "h", port: -1 },
      "invalid args `port` for command `tcp_ping`: invalid value: integer `-1`, expected u16",
    ],
    [
      "tcp_ping",
      { host: "h", port: 1.5 },
      "invalid args `port` for command `tcp_ping`: invalid type: floating point `1.5`, expected u16",
    ],
    [
      "tcp_ping",
      { host: "h", port: "443" },
      'invalid args `port` for command `tcp_ping`: invalid type: string "443", expected u16',
    ],
    [
      "set_system_proxy",
      { socksPort: 10808, httpPort: "10809" },
      "invalid args `socksPort` for command `set_system_proxy`: invalid type: integer `10808`, expected a string",
    ],
    [
      "build_xray_config",
      { ...cfg, tunnel: "no" },
      'invalid args `tunnel` for command `build_xray_config`: invalid type: string "no", expected a boolean',
    ],
    [
      "build_xray_config",
      { ...cfg, node: undefined },
      "invalid args `node` for command `build_xray_config`: command build_xray_config missing required key node",
    ],
    [
      "start_tavrinoxel",
      { ...eng, maxStreams: 2 ** 32 },
      "invalid args `maxStreams` for command `start_tavrinoxel`: invalid value: integer `4294967296`, expected u32",
    ],
    [
      "start_tavrinoxel",
      { ...eng, brutalBps: [1] },
      "invalid args `brutalBps` for command `start_tavrinoxel`: invalid type: sequence, expected u64",
    ],
    [
      "fetch_subscription_native",
      { url: "u", sendHwid: "yes" },
      'invalid args `sendHwid` for command `fetch_subscription_native`: invalid type: string "yes", expected a boolean',
    ],
    [
      "cabinet_request",
      { url: "u", method: {} },
      "invalid args `method` for command `cabinet_request`: invalid type: map, expected a string",
    ],
    ["nope", {}, "Command nope not found"],
    ["plugin:fs|read_file", {}, "Command plugin:fs|read_file not allowed"],
    [
      "plugin:opener|open_url",
      {},
      "invalid args `url` for command `open_url`: command open_url missing required key url",
    ],
    ["plugin:opener|open_url", { url: 1 }, "invalid args `url` for command `open_url`: expected a string"],
    ["plugin:opener|open_url", { url: "javascript:alert(1)" }, "Not allowed to open url javascript:alert(1)"],
    ["plugin:opener|open_url", { url: "file:///etc/passwd" }, "Not allowed to open url file:///etc/passwd"],
    ["plugin:opener|open_url", { url: "https:///x" }, "invalid URL: https:///x has no host"],
    ["plugin:clipboard-manager|read_text", {}, "The clipboard holds no text"],
    ["plugin:updater|download_and_install", { rid: 7, onEvent: "__QV_CHANNEL__:1" }, "update not found"],
  ])("%s %j is refused with the native text", async (cmd, args, text) => {
    await expect(new FakeBridge().invoke(cmd, args as Record<string, unknown>)).rejects.toBe(text);
  });

  it("accepts absent and null optional keys and answers with its state", async () => {
    const fake = new FakeBridge({ store: { a: "1" } });
    await expect(fake.invoke("start_xray", { configJson: "{}", assetDir: null })).resolves.toBeNull();
    await expect(fake.invoke("start_tavrinoxel", eng)).resolves.toBeNull();
    await fake.invoke("store_set", { key: "b", value: "2" });
    await expect(fake.invoke("store_get", { key: "b" })).resolves.toBe("2");
    await expect(fake.invoke("store_get", { key: "c" })).resolves.toBeNull();
    await fake.invoke("plugin:opener|open_url", { url: "HTTPS://example.com/x" });
    expect(fake.effects).toEqual(["open https://example.com/x"]);
    expect(fake.argsOf("store_get")).toEqual([{ key: "b" }, { key: "c" }]);
  });

  it("reads a call whose arguments come as JSON text as the native side reads the shell's message", async () => {
    const fake = new FakeBridge();
    const value = '[{"name":"Москва \\"q\\" 🇩🇪"}]';
    await expect(fake.invokeArgsText("store_set", JSON.stringify({ key: "subscriptions", value }))).resolves.toBeNull();
    expect(fake.store.get("subscriptions")).toBe(value);
    expect(fake.calls).toEqual([{ cmd: "store_set", args: { key: "subscriptions", value }, argsText: true }]);
    // Its arguments' kinds are held to the dispatcher's, and a text that is no JSON never reaches it.
    await expect(fake.invokeArgsText("store_set", '{"key":"k","value":1}')).rejects.toMatch(/expected a string/);
    await expect(fake.invokeArgsText("store_set", '{"key":"k","value":"v"')).rejects.toMatch(/no JSON/);
    expect(fake.calls).toHaveLength(2);
  });

  it("holds answers until the test releases them", async () => {
    const fake = new FakeBridge();
    const held = fake.defer("store_get");
    const answer = fake.invoke("store_get", { key: "subscriptions" });
    expect(held.map((h) => h.args)).toEqual([{ key: "subscriptions" }]);
    held[0].reject("disk on fire");
    await expect(answer).rejects.toBe("disk on fire");
  });

  it("streams the offered update's progress on the install channel", async () => {
    const fake = new FakeBridge({ update: { version: "3.1.0", notes: "n" } });
    const got: unknown[] = [];
    const ch = fake.registerCallback((m) => got.push(m));
    const u = (await fake.invoke("plugin:updater|check", {})) as { rid: number; version: string };
    expect(u).toMatchObject({ version: "3.1.0", currentVersion: "3.0.5", notes: "n" });
    await fake.invoke("plugin:updater|download_and_install", { rid: u.rid, onEvent: `__QV_CHANNEL__:${ch}` });
    expect(got.map((m) => (m as { event: string }).event)).toEqual(["Started", "Progress", "Finished"]);
  });
});
