// The road to the native half. The shell injects `window.__QV__` before the page's scripts run; tests put a
// fake in its place. Every call is answered exactly once: with one JSON value, or with one rejection text.
import type { ArgsParam, CommandName, Result } from "./commands";

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * As `invoke`, the answer given as its JSON text, not read here (a long one is read off the page), in the
   * pieces it came in: a long text crosses in pieces of a megabyte, each a task of its own.
   */
  invokeText(cmd: string, args: Record<string, unknown>): Promise<readonly string[]>;
  /** As `invoke`, the arguments given as their JSON text, made by `JSON.stringify` (a long one off the page). */
  invokeArgsText(cmd: string, argsText: string): Promise<unknown>;
  /** As `invokeArgsText`, the text handed over in parts, each posted to the native side as it is given. */
  invokeArgsParts(cmd: string): ArgsParts;
  // A callback the native side can call by id (event handlers, progress channels).
  registerCallback(fn: (payload: unknown) => void): number;
  unregisterCallback(id: number): void;
}

/** One call whose arguments' JSON text is handed over in parts: `part` for each but the last, then `last`. */
export interface ArgsParts<T = unknown> {
  /** Settles as `invoke`'s promise does; early, with the refusal, where the call is refused part way. */
  readonly answer: Promise<T>;
  part(text: string): void;
  last(text: string): void;
}

declare global {
  interface Window {
    __QV__?: NativeBridge;
  }
}

export class NativeUnavailable extends Error {
  constructor() {
    super("native bridge unavailable");
  }
}

function bridge(): NativeBridge {
  const b = globalThis.window?.__QV__;
  if (!b) throw new NativeUnavailable();
  return b;
}

/** A progress channel handed to a command as an argument; the native side sends messages to it. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(private readonly b: NativeBridge = bridge()) {
    this.id = b.registerCallback((m) => this.onmessage(m as T));
  }

  /** Drops the callback once the command that used the channel has ended. */
  release(): void {
    this.b.unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__QV_CHANNEL__:${this.id}`;
  }
}

/** One command or shell service, typed by the contract in commands.ts. */
export function invoke<C extends CommandName>(cmd: C, ...[args]: ArgsParam<C>): Promise<Result<C>> {
  return call(args, (b, plain) => b.invoke(cmd, plain)) as Promise<Result<C>>;
}

/** As `invoke`, the answer as the JSON text it came in, in its pieces (for a long answer read in a worker). */
export function invoke_text<C extends CommandName>(cmd: C, ...[args]: ArgsParam<C>): Promise<readonly string[]> {
  return call(args, (b, plain) => b.invokeText(cmd, plain));
}

/** As `invoke`, the arguments given as the JSON text `JSON.stringify` makes of them: sent as they are. */
export function invoke_args_text<C extends CommandName>(cmd: C, argsText: string): Promise<Result<C>> {
  return with_bridge((b) => b.invokeArgsText(cmd, argsText) as Promise<Result<C>>);
}

/** As `invoke_args_text`, the text handed over in parts (`ArgsParts`); throws where there is no bridge. */
export function invoke_args_parts<C extends CommandName>(cmd: C): ArgsParts<Result<C>> {
  return bridge().invokeArgsParts(cmd) as ArgsParts<Result<C>>;
}

// A call through the bridge; where there is none, a rejection with the reason.
function with_bridge<T>(send: (b: NativeBridge) => Promise<T>): Promise<T> {
  let b: NativeBridge;
  try {
    b = bridge();
  } catch (e) {
    return Promise.reject(String((e as Error).message));
  }
  return send(b);
}

function call<T>(args: unknown, send: (b: NativeBridge, plain: Record<string, unknown>) => Promise<T>): Promise<T> {
  return with_bridge((b) => send(b, plain_args(args)));
}

function plain_args(args: unknown): Record<string, unknown> {
  // Channels (and anything else with toJSON) travel in their JSON form. Arguments of texts, flags and finite
  // numbers already are: a long text (the saved list) is not copied twice more on its way.
  const given = (args ?? {}) as Record<string, unknown>;
  const plain = Object.values(given).every(is_json_as_is)
    ? given
    : (JSON.parse(JSON.stringify(given)) as Record<string, unknown>);
  return plain;
}

const is_json_as_is = (v: unknown) =>
  typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v));

export interface NativeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/** Listens to a native event ("tray://toggle", "deep-link://new-url", ...). */
export async function listen<T = unknown>(event: string, handler: (e: NativeEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  const cb = b.registerCallback((e) => handler(e as NativeEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", { event, handler: cb });
  } catch (err) {
    b.unregisterCallback(cb);
    throw err;
  }
  return async () => {
    b.unregisterCallback(cb);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
