// One fake of the native side for every page test, in Node (Vitest) and in Chromium (bundled and injected
// before the page's scripts). It knows the program's whole command table and the shell commands the page
// uses from the page's own contract (src/native/commands.ts), reads their arguments the way the native side
// does and rejects with its exact texts, records every
// (name, args), keeps a small native state (the key-value store, start at login, the clipboard, the current
// link, the updater's offer) and lets a test script any answer, or hold it until the test releases it.
import type { ArgsParts, NativeBridge } from "../src/native/bridge";
import { COMMANDS, SHELL, type Invoke, type InvokeText, type Kind } from "../src/native/commands";

/** The shell commands the page may call (the application context's permission table). */
const PERMISSIONS: Record<string, string[]> = {
  app: [
    "bundle_type",
    "identifier",
    "name",
    "register_listener",
    "remove_listener",
    "supports_multiple_windows",
    "version",
    "shell_version",
  ],
  autostart: ["disable", "enable", "is_enabled"],
  "clipboard-manager": ["read_text", "write_text"],
  "deep-link": ["get_current"],
  event: ["emit", "emit_to", "listen", "unlisten"],
  opener: ["open_url", "reveal_item_in_dir"],
  process: ["exit", "restart"],
  updater: ["check", "download", "download_and_install", "install"],
  window: ["close", "minimize", "toggle_maximize", "start_dragging", "internal_toggle_maximize", "is_maximized"],
};

// ---- how the JSON reader names a value in its errors ----

function quote(s: string): string {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0)!;
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\t") out += "\\t";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\r") out += "\\r";
    else if (c === 0) out += "\\0";
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out += `\\u{${c.toString(16)}}`;
    else out += ch;
  }
  return out + '"';
}

// Positional notation with ".0" for a whole number, as the native side prints a floating-point value.
function formatFloat(d: number): string {
  if (Number.isNaN(d)) return "NaN";
  if (!Number.isFinite(d)) return d < 0 ? "-inf" : "inf";
  const sign = d < 0 ? "-" : "";
  const [mant, exp] = String(Math.abs(d)).split("e");
  const dot = mant.indexOf(".");
  const digits = dot < 0 ? mant : mant.slice(0, dot) + mant.slice(dot + 1);
  const point = (dot < 0 ? mant.length : dot) + (exp ? Number(exp) : 0);
  let out: string;
  if (point <= 0) out = "0." + "0".repeat(-point) + digits;
  else if (point >= digits.length) out = digits + "0".repeat(point - digits.length) + ".0";
  else out = digits.slice(0, point) + "." + digits.slice(point);
  while (out.length > 1 && out[0] === "0" && out[1] !== ".") out = out.slice(1);
  return sign + out;
}

// A JSON number the native reader takes as an integer: whole, written without exponent, within 64 bits.
function isJsonInteger(v: number): boolean {
  return Number.isInteger(v) && Math.abs(v) < 1e21 && v >= -(2 ** 63) && v <= 2 ** 64 - 1;
}

export function describeValue(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") {
    if (isJsonInteger(v)) return `integer \`${BigInt(v)}\``;
    return `floating point \`${formatFloat(v)}\``;
  }
  if (typeof v === "string") return `string ${quote(v)}`;
  if (Array.isArray(v)) return "sequence";
  return "map";
}

function rejection(key: string, cmd: string, detail: string): string {
  return `invalid args \`${key}\` for command \`${cmd}\`: ${detail}`;
}

const MAX: Partial<Record<Kind, number>> = { u16: 65535, u32: 4294967295, optU64: 2 ** 64 - 1 };
const EXPECTED: Partial<Record<Kind, string>> = { u16: "u16", u32: "u32", optU64: "u64" };

/** Reads the keys in order as the dispatcher does; the first fault's text, or null. */
export function readArgs(cmd: string, args: Record<string, unknown>): string | null {
  if (!Object.hasOwn(COMMANDS, cmd)) return null;
  const keys = Object.entries(COMMANDS[cmd as keyof typeof COMMANDS]) as Array<[string, Kind]>;
  for (const [name, kind] of keys) {
    const present = Object.prototype.hasOwnProperty.call(args, name) && args[name] !== undefined;
    const v = args[name];
    const optional = kind === "optText" || kind === "optBool" || kind === "optU64";
    if (!present) {
      if (optional) continue;
      return rejection(name, cmd, `command ${cmd} missing required key ${name}`);
    }
    if (optional && v === null) continue;
    const typeError = (want: string) => rejection(name, cmd, `invalid type: ${describeValue(v)}, expected ${want}`);
    switch (kind) {
      case "any":
        break;
      case "text":
      case "optText":
        if (typeof v !== "string") return typeError("a string");
        break;
      case "borrowedText":
        if (typeof v !== "string") return typeError("a borrowed string");
        break;
      case "bool":
      case "optBool":
        if (typeof v !== "boolean") return typeError("a boolean");
        break;
      default: {
        const want = EXPECTED[kind]!;
        if (typeof v !== "number" || !isJsonInteger(v)) return typeError(want);
        if (v < 0 || v > MAX[kind]!)
          return rejection(name, cmd, `invalid value: ${describeValue(v)}, expected ${want}`);
      }
    }
  }
  return null;
}

// ---- the shell's argument reading and its own texts ----

function shellText(cmd: string, args: Record<string, unknown>, key: string): string {
  if (!Object.prototype.hasOwnProperty.call(args, key))
    throw `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
  if (typeof args[key] !== "string") throw `invalid args \`${key}\` for command \`${cmd}\`: expected a string`;
  return args[key] as string;
}

function shellUint(cmd: string, args: Record<string, unknown>, key: string): number {
  if (!Object.prototype.hasOwnProperty.call(args, key))
    throw `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
  const v = args[key];
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0)
    throw `invalid args \`${key}\` for command \`${cmd}\`: expected an unsigned integer`;
  return v;
}

// The opener's scope: mailto, tel, http and https, the last two with a host.
export function checkOpenUrl(url: string): string {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/s.exec(url);
  if (!m) throw `invalid URL: URI \u201c${url}\u201d is not absolute`;
  const scheme = m[1].toLowerCase();
  const normalised = scheme + ":" + m[2];
  if ((scheme === "http" || scheme === "https") && !/^\/\/[^/?#]+/.test(m[2])) throw `invalid URL: ${url} has no host`;
  if (!["mailto:", "tel:", "http://", "https://"].some((p) => normalised.startsWith(p)))
    throw `Not allowed to open url ${url}`;
  return normalised;
}

const CHANNEL = "__QV_CHANNEL__:";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;
export interface Held {
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: string) => void;
}

/** What the updater offers; `events` are sent on the install's channel before it answers. */
export interface FakeUpdate {
  version: string;
  notes?: string | null;
  date?: string | null;
  events?: Array<{ event: string; data?: unknown }>;
}

export interface FakeInit {
  platform?: string;
  version?: string;
  store?: Record<string, string>;
  hwid?: string;
  apps?: Array<{ name: string; exec: string; bundle_id: string; path: string }>;
  autostart?: boolean;
  /** Start at login refuses to change with this text. */
  autostartError?: string | null;
  clipboard?: string | null;
  link?: string | null;
  update?: FakeUpdate | null;
}

/** A handler's answer written as JSON text already (see `FakeBridge.json`). */
export class JsonText {
  constructor(readonly text: string) {}
}

// A long answer's text in pieces, as the shell sends it (there cut at a megabyte of UTF-8; here of units).
const ANSWER_PIECE = 1 << 20;
function text_pieces(text: string): string[] {
  const pieces = [];
  for (let at = 0; at < text.length || at === 0; at += ANSWER_PIECE) pieces.push(text.slice(at, at + ANSWER_PIECE));
  return pieces;
}

// An answer as the shell's script gives it on the roads that read it on the page (all but invokeText).
function as_read(v: unknown): unknown {
  return v instanceof JsonText ? JSON.parse(v.text) : v;
}

export class FakeBridge implements NativeBridge {
  /** Every call; `argsText` marks one whose arguments came as their JSON text (`invokeArgsText`), `parts`
   * in how many parts (`invokeArgsParts`). */
  calls: Array<{ cmd: string; args: Record<string, unknown>; argsText?: true; parts?: number }> = [];
  /** Each message the shell's script posts on the arguments' text roads, as it posts it. */
  posted: (message: string) => void = () => {};
  /** The most characters of one call's message in parts that the native side takes; more, it refuses. */
  maxPartedChars = 256 * 1024 * 1024;
  // Calls whose message is coming in parts, by id: the parts so far and the call's answer.
  private parted = new Map<number, { next: number; text: string }>();
  private partAnswers = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  handlers = new Map<string, Handler>();
  /** The key-value store's entries. */
  store = new Map<string, string>();
  autostart = false;
  autostartError: string | null = null;
  clipboard: string | null = null;
  link: string | null = null;
  private linkDelivered = false;
  update: FakeUpdate | null = null;
  /** Window commands, process exits and restarts, opened URLs, notifications and tray texts, in order. */
  effects: string[] = [];
  private callbacks = new Map<number, (p: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private rids = new Map<number, FakeUpdate>();
  private next = 1;

  constructor(init: FakeInit = {}) {
    for (const [key, value] of Object.entries(init.store ?? {})) this.store.set(key, value);
    this.autostart = init.autostart ?? false;
    this.autostartError = init.autostartError ?? null;
    this.clipboard = init.clipboard ?? null;
    this.link = init.link ?? null;
    this.update = init.update ?? null;
    const apps = init.apps ?? [];

    this.on("greet", (a) => `Hello, ${a.name}! Greetings from the native side.`);
    this.on("notify", (a) => (this.effects.push(`notify ${a.title}: ${a.body}`), null));
    this.on("store_set", (a) => (this.store.set(String(a.key), String(a.value)), null));
    this.on("store_get", (a) => this.store.get(String(a.key)) ?? null);
    this.on("tun_status", () => false);
    this.on(
      "update_tray",
      (a) => (this.effects.push(`tray ${a.status}|${a.server}|${a.speed}|${a.toggleLabel}`), null),
    );
    this.on("get_platform", () => init.platform ?? "windows");
    this.on("get_device_hwid", () => init.hwid ?? "0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40");
    this.on("build_xray_config", () => ({}));
    this.on("list_installed_apps", () => apps);
    for (const cmd of ["start_xray", "start_singbox", "stop_xray", "start_tavrinoxel", "stop_tavrinoxel"])
      this.on(cmd, () => null);
    for (const cmd of ["set_system_proxy", "clear_system_proxy", "start_tun", "stop_tun"]) this.on(cmd, () => null);
    this.on("xray_traffic", () => [0, 0]);
    this.on("ensure_geo_assets", () => "/tmp/geo");
    for (const cmd of ["tcp_ping", "udp_ping", "http_ping", "quic_ping", "icmp_ping"]) this.on(cmd, () => 42);
    this.on("check_connection", () => true);
    this.on("resolve_host", (a) => [String(a.host)]);
    // No network here: downloads and panel requests fail unless a test scripts them.
    this.on("fetch_subscription_native", () => Promise.reject("error sending request"));
    this.on("cabinet_request", () => Promise.reject("error sending request"));

    this.on("plugin:app|version", () => init.version ?? "3.0.5");
    this.on("plugin:deep-link|get_current", () => (this.link ? [this.link] : null));
    this.on("plugin:event|listen", (a) => {
      const event = shellText("listen", a, "event");
      const handler = shellUint("listen", a, "handler");
      const id = this.next++;
      this.listeners.set(id, { event, handler });
      if (event === "deep-link://new-url" && this.link && !this.linkDelivered) {
        this.linkDelivered = true;
        const link = this.link;
        setTimeout(() => this.emit(event, [link]), 0);
      }
      return id;
    });
    this.on("plugin:event|unlisten", (a) => {
      shellText("unlisten", a, "event");
      this.listeners.delete(shellUint("unlisten", a, "eventId"));
      return null;
    });
    this.on("plugin:event|emit", (a) => {
      const event = shellText("emit", a, "event");
      setTimeout(() => this.emit(event, a.payload ?? null), 0);
      return null;
    });
    for (const cmd of ["close", "minimize", "toggle_maximize", "start_dragging"])
      this.on(`plugin:window|${cmd}`, () => (this.effects.push(`window ${cmd}`), null));
    this.on("plugin:autostart|is_enabled", () => this.autostart);
    for (const cmd of ["enable", "disable"])
      this.on(`plugin:autostart|${cmd}`, () => {
        if (this.autostartError !== null) throw this.autostartError;
        this.autostart = cmd === "enable";
        return null;
      });
    this.on("plugin:opener|open_url", (a) => {
      const url = checkOpenUrl(shellText("open_url", a, "url"));
      this.effects.push(`open ${url}`);
      return null;
    });
    this.on("plugin:clipboard-manager|read_text", () => {
      if (this.clipboard === null) throw "The clipboard holds no text";
      return this.clipboard;
    });
    this.on("plugin:clipboard-manager|write_text", (a) => {
      this.clipboard = shellText("write_text", a, "text");
      return null;
    });
    this.on("plugin:process|exit", () => (this.effects.push("exit"), null));
    this.on("plugin:process|restart", () => (this.effects.push("restart"), null));
    this.on("plugin:updater|check", () => {
      if (!this.update) return null;
      const rid = this.next++;
      this.rids.set(rid, this.update);
      const u = this.update;
      return {
        rid,
        version: u.version,
        currentVersion: init.version ?? "3.0.5",
        date: u.date ?? null,
        notes: u.notes ?? null,
      };
    });
    this.on("plugin:updater|download_and_install", (a) => {
      const rid = shellUint("download_and_install", a, "rid");
      const send = this.channel(shellText("download_and_install", a, "onEvent"));
      const u = this.rids.get(rid);
      if (!u) throw "update not found";
      for (const e of u.events ?? [
        { event: "Started", data: { contentLength: 100 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Finished" },
      ])
        send(e);
      this.effects.push(`install ${u.version}`);
      return null;
    });
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Holds every later answer of `cmd` until the test resolves or rejects it. */
  defer(cmd: string): Held[] {
    const held: Held[] = [];
    this.on(cmd, (args) => new Promise((resolve, reject) => held.push({ args, resolve, reject })));
    return held;
  }

  /** The calls of one command, in order. */
  argsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The page's typed `invoke` on this fake. */
  readonly call: Invoke = (cmd, ...args) => this.invoke(cmd, (args[0] ?? {}) as Record<string, unknown>) as never;
  /** The page's `invoke_text` on this fake. */
  readonly callText: InvokeText = (cmd, ...args) => this.invokeText(cmd, (args[0] ?? {}) as Record<string, unknown>);
  /** The page's `invoke_args_text` on this fake. */
  readonly callArgsText = (cmd: string, argsText: string): Promise<unknown> => this.invokeArgsText(cmd, argsText);

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return as_read(await this.answer(cmd, args));
  }

  /** The answer as the shell's text road gives it: the JSON text the native side wrote, unread, in pieces. */
  async invokeText(cmd: string, args: Record<string, unknown>): Promise<readonly string[]> {
    const v = await this.answer(cmd, args);
    return text_pieces(v instanceof JsonText ? v.text : JSON.stringify(v ?? null));
  }

  /**
   * The arguments as their JSON text: the shell's script splices the text into its message, which the native
   * side reads (`readMessage`; a benchmark may put the shell's cost of posting it there instead).
   */
  async invokeArgsText(cmd: string, argsText: string): Promise<unknown> {
    const message = `{"id":${this.next++},"cmd":${JSON.stringify(cmd)},"args":${argsText}}`;
    this.posted(message);
    const read = this.readMessage(message);
    return as_read(await this.answer(read.cmd, read.args, true));
  }

  /**
   * The same message in parts, as the shell's script posts them ("part:<id>:<index>:<more|last>:<text>"), each
   * as it is handed over; the native side puts a call's parts together in order and reads the message once the
   * last has come, or refuses the call at once where a part is out of order or the message too long.
   */
  invokeArgsParts(cmd: string): ArgsParts {
    const id = this.next++;
    const answer = new Promise<unknown>((resolve, reject) => this.partAnswers.set(id, { resolve, reject }));
    let index = 0;
    let open = true;
    const post = (text: string, last: boolean) => {
      if (!open) return;
      open = !last;
      const at = index++;
      const head = at === 0 ? `{"id":${id},"cmd":${JSON.stringify(cmd)},"args":` : "";
      this.postPart(`part:${id}:${at}:${last ? "last" : "more"}:${head}${text}${last ? "}" : ""}`);
    };
    return Object.freeze({
      answer,
      part: (text: string) => post(text, false),
      last: (text: string) => post(text, true),
    });
  }

  /** A part as the native side takes it (the shell's script posts them; a test may post its own). */
  postPart(message: string): void {
    this.posted(message);
    const m = /^part:(\d+):(\d+):(more|last):/.exec(message);
    if (!m) return;
    const [id, index, last, text] = [Number(m[1]), Number(m[2]), m[3] === "last", message.slice(m[0].length)];
    let call = this.parted.get(id);
    if (!call) {
      if (index !== 0) return;
      this.parted.set(id, (call = { next: 0, text: "" }));
    }
    const refuse = (why: string) => {
      this.parted.delete(id);
      this.partAnswers.get(id)?.reject(why);
      this.partAnswers.delete(id);
    };
    if (index !== call.next) return refuse(`invalid message: part ${index} of call ${id} out of order`);
    if (text.length > this.maxPartedChars - call.text.length)
      return refuse(`invalid message: longer than ${this.maxPartedChars} bytes`);
    call.text += text;
    call.next++;
    if (!last) return;
    this.parted.delete(id);
    const settle = this.partAnswers.get(id);
    this.partAnswers.delete(id);
    let read: { cmd: string; args: Record<string, unknown> };
    try {
      read = this.readMessage(call.text);
    } catch (e) {
      return settle?.reject(e);
    }
    this.answer(read.cmd, read.args, true, index + 1).then(
      (v) => settle?.resolve(as_read(v)),
      (e: unknown) => settle?.reject(e),
    );
  }

  /** Reads a message of the shell's script as the native side does; one that is no JSON is never answered
   * there, and refused here so that a test sees it. */
  readMessage = (message: string): { cmd: string; args: Record<string, unknown> } => {
    let m: { cmd?: unknown; args?: unknown };
    try {
      m = JSON.parse(message) as typeof m;
    } catch {
      throw "the shell's message is no JSON: never answered";
    }
    return { cmd: String(m.cmd), args: (m.args ?? {}) as Record<string, unknown> };
  };

  /** An answer given as its JSON text, as the native side holds it (a long one made once, before the call). */
  json(text: string): JsonText {
    return new JsonText(text);
  }

  private async answer(cmd: string, args: Record<string, unknown>, argsText = false, parts = 0): Promise<unknown> {
    args = args ?? {};
    this.calls.push(argsText ? { cmd, args, argsText, ...(parts > 0 ? { parts } : {}) } : { cmd, args });
    if (cmd.startsWith("plugin:")) {
      const m = /^plugin:([^|]+)\|([^|]+)$/.exec(cmd);
      if (!m || !(PERMISSIONS[m[1]] ?? []).includes(m[2])) throw `Command ${cmd} not allowed`;
      const h = this.handlers.get(cmd);
      if (!h) throw `Command ${cmd} not available`;
      if (Object.hasOwn(SHELL, cmd)) {
        for (const [key, kind] of Object.entries(SHELL[cmd as keyof typeof SHELL])) {
          if (kind === "uint") shellUint(m[2], args, key);
          else shellText(m[2], args, key);
        }
      }
      return await h(args);
    }
    if (!Object.hasOwn(COMMANDS, cmd)) throw `Command ${cmd} not found`;
    const fault = readArgs(cmd, args);
    if (fault) throw fault;
    const h = this.handlers.get(cmd);
    if (!h) throw `no answer scripted for ${cmd}`;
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

  /** A sender for a channel argument ("__QV_CHANNEL__:<id>"), as the native side sends on it. */
  channel(arg: string): (message: unknown) => void {
    const id = arg.startsWith(CHANNEL) ? Number(arg.slice(CHANNEL.length)) : NaN;
    return (message) => this.callbacks.get(id)?.(message);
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

export function installFakeBridge(init: FakeInit = {}): FakeBridge {
  const fake = new FakeBridge(init);
  const g = globalThis as unknown as { window?: { __QV__?: NativeBridge } };
  if (g.window) g.window.__QV__ = fake;
  else g.window = { __QV__: fake };
  return fake;
}
