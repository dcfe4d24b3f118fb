// One fake of the native side for the page's tests: records every (name, args), answers from scripted
// handlers (deferred when a test wants to hold an answer), reads arguments the way the dispatcher does and
// rejects with its texts, and delivers events to the page's listeners.
import type { NativeBridge } from "../src/native/bridge";

type Kind = "string" | "u16" | "u32" | "u64" | "bool" | "any";
interface Key {
  name: string;
  kind: Kind;
  optional?: boolean;
}

// The commands the page calls so far, with their keys in reading order.
const TABLE: Record<string, Key[]> = {
  get_platform: [],
  greet: [{ name: "name", kind: "string" }],
  notify: [
    { name: "title", kind: "string" },
    { name: "body", kind: "string" },
  ],
  store_get: [{ name: "key", kind: "string" }],
  store_set: [
    { name: "key", kind: "string" },
    { name: "value", kind: "string" },
  ],
  update_tray: [
    { name: "status", kind: "string" },
    { name: "server", kind: "string" },
    { name: "speed", kind: "string" },
    { name: "toggleLabel", kind: "string" },
  ],
};

const RANGES: Partial<Record<Kind, number>> = { u16: 65535, u32: 4294967295, u64: Number.MAX_SAFE_INTEGER };

function checkArgs(cmd: string, args: Record<string, unknown>): string | null {
  const keys = TABLE[cmd];
  if (!keys) return null;
  for (const k of keys) {
    const v = args[k.name];
    if (v === undefined || v === null) {
      if (k.optional) continue;
      return `invalid args \`${k.name}\` for command \`${cmd}\`: command ${cmd} missing required key ${k.name}`;
    }
    const bad = `invalid args \`${k.name}\` for command \`${cmd}\`: `;
    if (k.kind === "string" && typeof v !== "string") return `${bad}invalid type: expected a string`;
    if (k.kind === "bool" && typeof v !== "boolean") return `${bad}invalid type: expected a boolean`;
    const max = RANGES[k.kind];
    if (max !== undefined && (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > max))
      return `${bad}invalid value: expected ${k.kind}`;
  }
  return null;
}

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeBridge implements NativeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (p: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private next = 1;

  constructor() {
    this.on("get_platform", () => "windows");
    this.on("plugin:app|version", () => "3.0.5");
    this.on("plugin:deep-link|get_current", () => null);
    this.on("update_tray", () => null);
    this.on("plugin:event|listen", (a) => {
      const id = this.next++;
      this.listeners.set(id, { event: String(a.event), handler: Number(a.handler) });
      return id;
    });
    this.on("plugin:event|unlisten", (a) => {
      this.listeners.delete(Number(a.eventId));
      return null;
    });
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Holds the next answers of `cmd` until the test resolves them. */
  defer(cmd: string): Array<{ resolve: (v: unknown) => void; reject: (e: string) => void }> {
    const held: Array<{ resolve: (v: unknown) => void; reject: (e: string) => void }> = [];
    this.on(cmd, () => new Promise((resolve, reject) => held.push({ resolve, reject })));
    return held;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const fault = checkArgs(cmd, args);
    if (fault) throw fault;
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    return await h(args);
  }

  registerCallback(fn: (payload: unknown) => void): number {
    const id = this.next++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** Sends an event to the page's listeners, as the native side does. */
  emit(event: string, payload: unknown = null): number {
    let n = 0;
    for (const [id, l] of this.listeners) {
      if (l.event !== event) continue;
      this.callbacks.get(l.handler)?.({ event, id, payload });
      n++;
    }
    return n;
  }

  listening(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  (globalThis as unknown as { window: { __QV__?: NativeBridge } }).window = { __QV__: fake };
  return fake;
}
