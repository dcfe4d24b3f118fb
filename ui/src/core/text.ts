// Reading text the way the native engine does: UTF-8 with its replacement rules, percent-decoding, the
// page's lenient base64 and the engine's strict and forgiving forms. Pure. Where the platform's decoder
// reads exactly as the engine does (UTF-8, base64) it is used: it is several times faster.

/** The whole number at the start of a text (leading white space and a sign allowed), else NaN. */
export function leading_int(v: unknown): number {
  return parseInt(String(v), 10);
}

const ENCODER = new TextEncoder();

function hex_value(c: number): number {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  const l = c | 0x20;
  return l >= 0x61 && l <= 0x66 ? l - 0x61 + 10 : -1;
}

const LOSSY = new TextDecoder("utf-8", { ignoreBOM: true });
const STRICT = new TextDecoder("utf-8", { ignoreBOM: true, fatal: true });

function as_bytes(bytes: ArrayLike<number>, length: number): Uint8Array {
  if (bytes instanceof Uint8Array) return length === bytes.length ? bytes : bytes.subarray(0, length);
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = bytes[i]!;
  return out;
}

/**
 * Bytes read as UTF-8 the way the Encoding Standard's decoder does: each maximal invalid subpart becomes
 * one U+FFFD, a byte order mark is kept.
 */
export function utf8_decode_lossy(bytes: ArrayLike<number>, length = bytes.length): string {
  return LOSSY.decode(as_bytes(bytes, length));
}

/** Bytes read as UTF-8; null at the first invalid sequence. */
export function utf8_decode_strict(bytes: ArrayLike<number>, length = bytes.length): string | null {
  try {
    return STRICT.decode(as_bytes(bytes, length));
  } catch {
    return null;
  }
}

/**
 * Percent-decodes a text and reads the bytes as UTF-8, as the engine does: a "%" without two hex digits
 * stays as it is, invalid bytes become U+FFFD, a byte order mark is kept. Never fails.
 */
export function percent_decode_text(s: string): string {
  if (!s.includes("%")) return s;
  // A URL's parts are ASCII; anything else is taken as its UTF-8 bytes.
  // eslint-disable-next-line no-control-regex -- the test for pure ASCII
  const ascii = /^[\x00-\x7f]*$/.test(s);
  if (ascii) {
    // The platform's decoder agrees wherever it succeeds: it refuses a stray "%" and invalid UTF-8.
    try {
      return decodeURIComponent(s);
    } catch {
      // read byte by byte below
    }
  }
  const src: ArrayLike<number> = ascii ? { length: s.length } : ENCODER.encode(s);
  const at = (i: number) => (ascii ? s.charCodeAt(i) : (src as Uint8Array)[i]!);
  const out = new Uint8Array(src.length);
  let j = 0;
  for (let i = 0; i < src.length; i++) {
    const b = at(i);
    const hi = b === 0x25 && i + 2 < src.length ? hex_value(at(i + 1)) : -1;
    const lo = hi >= 0 ? hex_value(at(i + 2)) : -1;
    if (lo >= 0) {
      out[j++] = hi * 16 + lo;
      i += 2;
    } else {
      out[j++] = b;
    }
  }
  return utf8_decode_lossy(out, j);
}

function binary_to_bytes(bin: string): Uint8Array {
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

const UTF8_FATAL = new TextDecoder("utf-8", { fatal: true });

/**
 * The page's lenient base64 text decoder. URL-safe letters mapped and padding added, decoded and read as
 * UTF-8; else the plain text's bytes one character per byte; else the text unchanged. Never fails.
 */
export function decode_base64_text(text: string): string {
  let s = text.replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4 !== 0) s += "=";
  try {
    return UTF8_FATAL.decode(binary_to_bytes(atob(s)));
  } catch {
    // not base64, or not UTF-8
  }
  try {
    return atob(text);
  } catch {
    return text;
  }
}

// ---------------------------------------------------------------------------------------------------------

// The platform's own base64 reader where it has one (it decodes to bytes, without the binary text between):
// with a strict last chunk it refuses padding that is not canonical and unused bits that are not zero.
const FROM_BASE64 = (Uint8Array as { fromBase64?: (s: string, options: object) => Uint8Array }).fromBase64;
const STRICT_LAST_CHUNK = { lastChunkHandling: "strict" };
const LOOSE_LAST_CHUNK = { lastChunkHandling: "loose" };

/**
 * Strict base64 as the engine reads a VMess payload: standard alphabet, canonical padding, no white space,
 * unused bits zero. URL-safe letters are mapped and missing padding added first. Null when the text is not
 * so written.
 */
export function base64_decode_strict(input: string): Uint8Array | null {
  let s = input;
  if (s.includes("-")) s = s.replace(/-/g, "+");
  if (s.includes("_")) s = s.replace(/_/g, "/");
  while (s.length % 4 !== 0) s += "=";
  if (FROM_BASE64) {
    let bytes: Uint8Array;
    try {
      bytes = FROM_BASE64(s, STRICT_LAST_CHUNK);
    } catch {
      return null;
    }
    // It skips white space, which leaves fewer bytes than the length promises.
    const pad = s.endsWith("==") ? 2 : s.endsWith("=") ? 1 : 0;
    return bytes.length === (s.length / 4) * 3 - pad ? bytes : null;
  }
  let bin: string;
  try {
    bin = atob(s);
  } catch {
    return null;
  }
  // Every byte string has one strict encoding: the forgiving decoder's reading, encoded again, is the text
  // itself exactly when the text is strict.
  return btoa(bin) === s ? binary_to_bytes(bin) : null;
}

/**
 * The HTML standard's forgiving base64 decoding, with the URL-safe letters taken as "+" and "/": ASCII
 * white space skipped, up to two "=" dropped from a length that is a multiple of four, a remainder of one
 * symbol refused, leftover bits ignored. Null when the text is not base64. `atob` is that decoding.
 */
export function forgiving_base64_decode(input: string): Uint8Array | null {
  let s = input;
  if (s.includes("-")) s = s.replace(/-/g, "+");
  if (s.includes("_")) s = s.replace(/_/g, "/");
  // The platform's byte reader reads as atob does when the last chunk is read loosely, without the binary
  // text between: several times faster over a whole subscription.
  if (FROM_BASE64) {
    try {
      return FROM_BASE64(s, LOOSE_LAST_CHUNK);
    } catch {
      return null;
    }
  }
  let bin: string;
  try {
    bin = atob(s);
  } catch {
    return null;
  }
  return binary_to_bytes(bin);
}
