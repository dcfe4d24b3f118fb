import { describe, expect, it } from "vitest";
import {
  base64_decode_strict,
  decode_base64_text,
  forgiving_base64_decode,
  percent_decode_text,
  utf8_decode_lossy,
  utf8_decode_strict,
} from "../src/core/text";
import { strict_base64_mismatches } from "./base64-table";

describe("decode_base64_text", () => {
  it.each([
    ["0J/RgNC40LLQtdGC", "Привет"],
    ["0J_RgNC40LLQtdGC", "Привет"],
    ["aGk", "hi"],
    ["not base64!", "not base64!"],
    ["/w==", "\u00ff"],
    ["aGk\naGk", "hi\u001a\u001a"],
    ["", ""],
  ])("%j -> %j", (text, want) => expect(decode_base64_text(text)).toBe(want));
});

describe("byte readers", () => {
  // A small deterministic generator, so a failure names its case.
  function* cases(count: number, seed: number) {
    let x = seed;
    const next = () => (x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16;
    for (let k = 0; k < count; k++) yield Array.from({ length: next() % 12 }, () => next() % 256);
  }
  const TRICKY = [
    0x00, 0x41, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xa0, 0xed, 0x9f, 0xef, 0xbb, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff,
  ];

  it("the UTF-8 reader agrees with the platform's decoder, invalid subparts and byte order marks included", () => {
    const platform = new TextDecoder("utf-8", { ignoreBOM: true });
    const fatal = new TextDecoder("utf-8", { ignoreBOM: true, fatal: true });
    for (const bytes of cases(4000, 7)) {
      const picked = bytes.map((b) => (b % 3 === 0 ? TRICKY[b % TRICKY.length]! : b));
      const want = platform.decode(new Uint8Array(picked));
      expect([picked, utf8_decode_lossy(picked)]).toEqual([picked, want]);
      let strict: string | null;
      try {
        strict = fatal.decode(new Uint8Array(picked));
      } catch {
        strict = null;
      }
      expect([picked, utf8_decode_strict(picked)]).toEqual([picked, strict]);
    }
    expect(utf8_decode_lossy([0xef, 0xbb, 0xbf, 0x41])).toBe("\uFEFFA");
  });

  it("forgiving base64 agrees with atob (URL-safe letters mapped)", () => {
    const abc = "ABCXYZabcxyz0189+/-_= \n";
    for (const codes of cases(4000, 11)) {
      const text = codes.map((c) => abc[c % abc.length]).join("");
      let want: string | null;
      try {
        want = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
      } catch {
        want = null;
      }
      const got = forgiving_base64_decode(text);
      expect([text, got && String.fromCharCode(...got)]).toEqual([text, want]);
    }
  });

  it('percent-decoding agrees with decoding the bytes one by one, stray "%" and invalid UTF-8 included', () => {
    const platform = new TextDecoder("utf-8", { ignoreBOM: true });
    const parts = [
      "%",
      "%2",
      "%25",
      "%41",
      "%e2",
      "%82",
      "%AC",
      "%ED%A0%80",
      "%EF%BB%BF",
      "%C0%80",
      "a",
      "+",
      "Я",
      "\uD800",
    ];
    // The generator's high bits pick the parts: its low bits repeat too soon to reach every one.
    let x = 13;
    for (let k = 0; k < 4000; k++) {
      const pick = () => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % parts.length;
      const text = Array.from({ length: pick() % 8 }, () => parts[pick()]).join("");
      const bytes: number[] = [];
      const raw = new TextEncoder().encode(text);
      for (let i = 0; i < raw.length; i++) {
        const hex = String.fromCharCode(raw[i + 1] ?? 0, raw[i + 2] ?? 0);
        if (raw[i] === 0x25 && /^[0-9a-f]{2}$/i.test(hex)) {
          bytes.push(parseInt(hex, 16));
          i += 2;
        } else bytes.push(raw[i]!);
      }
      // A text without "%" is returned as it is.
      const want = text.includes("%") ? platform.decode(new Uint8Array(bytes)) : text;
      expect([text, percent_decode_text(text)]).toEqual([text, want]);
    }
  });

  it("strict base64 takes exactly the canonical encodings (URL-safe letters mapped, padding added)", () => {
    expect(strict_base64_mismatches(6000)).toEqual([]);
  });

  it.each([
    ["e30", "{}"],
    ["e30=", "{}"],
    ["e31=", null],
    ["e3==", null],
    ["e30 =", null],
    ["=e30", null],
    ["Q", null],
    ["", ""],
    ["-_8", "\xfb\xff"],
  ])("strict base64 %j", (text, want) => {
    const got = base64_decode_strict(text);
    expect(got && String.fromCharCode(...got)).toBe(want);
  });
});
