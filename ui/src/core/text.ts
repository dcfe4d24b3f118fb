// Reading text the way the native engine does: UTF-8 with its replacement rules, percent-decoding, the
// page's lenient base64 and the engine's strict and forgiving forms. Pure, and written out where they run
// once per server of a long list.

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

/**
 * Bytes read as UTF-8 the way the Encoding Standard's decoder does: each maximal invalid subpart becomes
 * one U+FFFD, a byte order mark is kept. Written out because it runs once per server name.
 */
export function utf8_decode_lossy(bytes: ArrayLike<number>, length = bytes.length): string {
  return utf8_decode(bytes, length, false)!;
}

/** Bytes read as UTF-8; null at the first invalid sequence. */
export function utf8_decode_strict(bytes: ArrayLike<number>, length = bytes.length): string | null {
  return utf8_decode(bytes, length, true);
}

function utf8_decode(bytes: ArrayLike<number>, length: number, fatal: boolean): string | null {
  const out: number[] = [];
  let cp = 0;
  let needed = 0;
  let seen = 0;
  let lower = 0x80;
  let upper = 0xbf;
  for (let i = 0; i < length; i++) {
    const b = bytes[i]!;
    if (needed === 0) {
      if (b <= 0x7f) out.push(b);
      else if (b >= 0xc2 && b <= 0xdf) {
        needed = 1;
        cp = b & 0x1f;
      } else if (b >= 0xe0 && b <= 0xef) {
        if (b === 0xe0) lower = 0xa0;
        if (b === 0xed) upper = 0x9f;
        needed = 2;
        cp = b & 0x0f;
      } else if (b >= 0xf0 && b <= 0xf4) {
        if (b === 0xf0) lower = 0x90;
        if (b === 0xf4) upper = 0x8f;
        needed = 3;
        cp = b & 0x07;
      } else if (fatal) return null;
      else out.push(0xfffd);
      continue;
    }
    if (b < lower || b > upper) {
      if (fatal) return null;
      cp = needed = seen = 0;
      lower = 0x80;
      upper = 0xbf;
      out.push(0xfffd);
      i--; // the byte starts afresh
      continue;
    }
    lower = 0x80;
    upper = 0xbf;
    cp = (cp << 6) | (b & 0x3f);
    if (++seen === needed) {
      out.push(cp);
      cp = needed = seen = 0;
    }
  }
  if (needed !== 0) {
    if (fatal) return null;
    out.push(0xfffd);
  }
  let text = "";
  for (let i = 0; i < out.length; i += 0x2000) text += String.fromCodePoint(...out.slice(i, i + 0x2000));
  return text;
}

/**
 * Percent-decodes a text and reads the bytes as UTF-8, as the engine does: a "%" without two hex digits
 * stays as it is, invalid bytes become U+FFFD, a byte order mark is kept. Never fails.
 */
export function percent_decode_text(s: string): string {
  if (!s.includes("%")) return s;
  // A URL's parts are ASCII; anything else is taken as its UTF-8 bytes.
  // eslint-disable-next-line no-control-regex -- the test for pure ASCII
  const src: ArrayLike<number> = /^[\x00-\x7f]*$/.test(s) ? { length: s.length } : ENCODER.encode(s);
  const ascii = !(src instanceof Uint8Array);
  const at = (i: number) => (ascii ? s.charCodeAt(i) : (src as Uint8Array)[i]!);
  const out = new Array<number>(src.length);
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
// Strict base64 as the engine reads a VMess payload: standard alphabet, canonical padding, no white space,
// unused bits zero. URL-safe letters are mapped and missing padding added first.

// Symbol values with the URL-safe letters mapped onto "+" and "/"; -1 for anything else.
const B64 = (() => {
  const t = new Int8Array(128).fill(-1);
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < abc.length; i++) t[abc.charCodeAt(i)] = i;
  t[0x2d] = 62; // "-"
  t[0x5f] = 63; // "_"
  return t;
})();

function b64_value(s: string, i: number): number {
  const c = s.charCodeAt(i);
  return c < 128 ? B64[c]! : -1;
}

export function base64_decode_strict(input: string): Uint8Array | null {
  // Padding is added up to a multiple of four and then checked like written padding.
  let s = input;
  while (s.length % 4 !== 0) s += "=";
  const n = s.length;
  let pad = 0;
  if (n > 0 && s.charCodeAt(n - 1) === 0x3d) pad = s.charCodeAt(n - 2) === 0x3d ? 2 : 1;
  if (pad === 2 && s.charCodeAt(n - 3) === 0x3d) return null;
  const out = new Uint8Array((n / 4) * 3 - pad);
  let o = 0;
  for (let q = 0; q < n; q += 4) {
    const last = q + 4 === n;
    const symbols = last ? 4 - pad : 4;
    const a = b64_value(s, q);
    const b = b64_value(s, q + 1);
    const c = symbols >= 3 ? b64_value(s, q + 2) : 0;
    const d = symbols === 4 ? b64_value(s, q + 3) : 0;
    if ((a | b | c | d) < 0) return null;
    // The bits of the last symbol that no byte uses must be zero, so every byte string has one encoding.
    if ((symbols === 2 && (b & 0x0f) !== 0) || (symbols === 3 && (c & 0x03) !== 0)) return null;
    const bits = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = (bits >> 16) & 0xff;
    if (symbols >= 3) out[o++] = (bits >> 8) & 0xff;
    if (symbols === 4) out[o++] = bits & 0xff;
  }
  return out;
}

/**
 * The HTML standard's forgiving base64 decoding, with the URL-safe letters taken as "+" and "/": ASCII
 * white space skipped, up to two "=" dropped from a length that is a multiple of four, a remainder of one
 * symbol refused, leftover bits ignored. Null when the text is not base64. Written out for long bodies.
 */
export function forgiving_base64_decode(input: string): Uint8Array | null {
  const s = /[\t\n\f\r ]/.test(input) ? input.replace(/[\t\n\f\r ]+/g, "") : input;
  let n = s.length;
  if (n % 4 === 0 && n > 0 && s.charCodeAt(n - 1) === 0x3d) n -= s.charCodeAt(n - 2) === 0x3d ? 2 : 1;
  if (n % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((n * 3) / 4));
  let o = 0;
  let buffer = 0;
  let bits = 0;
  for (let i = 0; i < n; i++) {
    const v = b64_value(s, i);
    if (v < 0) return null;
    buffer = ((buffer << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (buffer >> bits) & 0xff;
    }
  }
  return out.subarray(0, o);
}
