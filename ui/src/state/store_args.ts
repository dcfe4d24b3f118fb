// What the store writer's worker does (store_worker.ts; the page's side is store_text.ts), apart from the
// worker itself so that tests run it without one.

/** What the page sends: the key, and the value's text in parts. */
export interface ArgsPart {
  key: string;
  part: string;
  last: boolean;
}
/** What the worker sends back: a request for the next part, the arguments' text, then that it is done. */
export type ArgsReply = { more: true } | { args: string } | { done: true };

/** The worker's side: takes the parts in and, after the last, answers `JSON.stringify({ key, value })`. */
export function args_text_maker(send: (m: ArgsReply) => void): (m: ArgsPart) => void {
  let parts: string[] = [];
  return ({ key, part, last }) => {
    parts.push(part);
    if (!last) return send({ more: true });
    const value = parts.join("");
    parts = [];
    send({ args: JSON.stringify({ key, value }) });
    send({ done: true });
  };
}
