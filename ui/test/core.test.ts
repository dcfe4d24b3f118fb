import { describe, expect, it } from "vitest";
import { flagUrl, leadingFlagCode } from "../src/core/flags";
import { loadStartInfo } from "../src/core/startup";
import { FakeBridge } from "./fake-bridge";

describe("leadingFlagCode", () => {
  it.each([
    ["\u{1F1E9}\u{1F1EA} Frankfurt", "de"],
    ["  \u{1F1FA}\u{1F1F8} New York", "us"],
    ["\u{1F1E6}\u{1F1E6}", "aa"],
    ["\u{1F1E9} Frankfurt", null],
    ["DE Frankfurt", null],
    ["Frankfurt \u{1F1E9}\u{1F1EA}", null],
    ["", null],
  ])("%s -> %s", (name, code) => {
    expect(leadingFlagCode(name)).toBe(code);
  });

  it("points at the embedded flag set", () => {
    expect(flagUrl("gb-eng")).toBe("/flags/gb-eng.svg");
  });
});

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
