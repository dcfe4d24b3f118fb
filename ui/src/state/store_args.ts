// What the store writer's worker does (store_worker.ts; the page's side is store_text.ts), apart from the
// worker itself so that tests run it without one.

/** What the page sends: the key, and the value's text in parts. */
export interface ArgsPart {
  key: string;
  part: string;
  last: boolean;
}
/**
 * What the worker sends back: a request for the next part; the arguments' text in parts of at most
 * ARGS_PART_CHARS, in order, then that it is done.
 */
export type ArgsReply = { more: true } | { args: string } | { done: true };

/**
 * The characters of one part of the arguments' text. Each part holds the page's thread and the program's for
 * a copy and a conversion; parts of four million characters held WebKitGTK's program thread 50 to 150 ms.
 */
export const ARGS_PART_CHARS = 1 << 20;

/**
 * `JSON.stringify(args)` with every character beyond ASCII written as its `\u` escape (a pair for one beyond
 * the first plane): the same value to any JSON reader, in a text of one byte a character, which the engines
 * copy from thread to thread and out to the program in about half the time.
 */
export function ascii_json(args: unknown): string {
  const text = JSON.stringify(args).replace(
    /[\u0080-\uffff]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"),
  );
  // Read back from bytes, the text is held one byte a character (the replacing leaves it two).
  return new TextDecoder().decode(new TextEncoder().encode(text));
}

/** The worker's side: takes the parts in and, after the last, answers `ascii_json({ key, value })` in parts. */
export function args_text_maker(send: (m: ArgsReply) => void): (m: ArgsPart) => void {
  let parts: string[] = [];
  return ({ key, part, last }) => {
    parts.push(part);
    if (!last) return send({ more: true });
    const value = parts.join("");
    parts = [];
    // (ASCII: no part ends inside a character)
    const args = ascii_json({ key, value });
    for (let at = 0; at < args.length; at += ARGS_PART_CHARS) send({ args: args.slice(at, at + ARGS_PART_CHARS) });
    send({ done: true });
  };
}
