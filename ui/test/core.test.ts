import { describe, expect, it } from "vitest";
import { loadStartInfo } from "../src/core/startup";
import { FakeBridge } from "./fake-bridge";

describe("loadStartInfo", () => {
  it("reads version, platform and the current link", async () => {
    const fake = new FakeBridge().on("plugin:deep-link|get_current", () => ["quorvatide://open"]);
    const info = await loadStartInfo((cmd, args) => fake.invoke(cmd, args ?? {}) as Promise<never>);
    expect(info).toEqual({ version: "3.0.5", platform: "windows", deepLink: "quorvatide://open" });
  });

  it("carries on when the native side refuses", async () => {
    const fake = new FakeBridge();
    fake.handlers.clear();
    const info = await loadStartInfo((cmd, args) => fake.invoke(cmd, args ?? {}) as Promise<never>);
    expect(info).toEqual({ version: "?", platform: "?", deepLink: null });
  });
});
