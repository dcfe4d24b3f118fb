// A connection controller on the shared fake native side, with fake timers, an in-memory local storage,
// a scriptable page (visibility, focus, network) and a recorded toast strip.
import { expect, vi } from "vitest";
import { tr, type Lang } from "../src/core/texts";
import type { ToastKind } from "../src/state/toast";
import { listen } from "../src/native/bridge";
import type { Subscription, SubscriptionFields } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import { ConnectionController, ORDERED, type PageEnv } from "../src/state/connection";
import { RoutingProfiles } from "../src/state/routing";
import { ServerChoice } from "../src/state/server_choice";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

export class MemoryStorage {
  private m = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.m.set(k, v);
  }
  getItem(k: string): string | null {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string): void {
    this.m.set(k, String(v));
  }
  removeItem(k: string): void {
    this.m.delete(k);
  }
}

export const VLESS: Node = {
  id: "0",
  name: "\u{1F1E9}\u{1F1EA} Frankfurt",
  address: "de.example.net",
  port: 443,
  type: "vless",
  transport: "Reality",
  rawLink: "vless://11111111-2222-3333-4444-555555555555@de.example.net:443?security=reality#Frankfurt",
};
export const HY2: Node = {
  id: "1",
  name: "Helsinki Hy2",
  address: "fi.example.net",
  port: 8443,
  type: "hysteria2",
  rawLink: "hysteria2://secret@fi.example.net:8443?sni=fi.example.net",
};
export const TAVRIN: Node = {
  id: "2",
  name: "Tallinn Engine",
  address: "ee.example.net",
  port: 7443,
  type: "tavrinoxel",
  rawLink: "",
  tavrin: { token: "tok", sni: "", cc: "cubic", maxStreams: 64 },
};

export function sub(nodes: Node[], extra: Partial<Subscription> = {}): Subscription {
  return { id: "sub-a", url: "https://provider.example/sub", addedAt: 1, nodes, ...extra };
}

export interface HarnessInit {
  store?: Record<string, string>;
  subs?: Subscription[];
  active?: string | null;
  lang?: Lang;
  focused?: boolean;
  visible?: boolean;
  online?: boolean;
}

export interface Toast {
  text: string;
  kind: ToastKind;
  ms: number;
}

// The commands of the connect road (what the tray, notifications and the event plumbing send is left out).
const ROAD = new Set([
  ...ORDERED,
  "ensure_geo_assets",
  "build_xray_config",
  "resolve_host",
  "check_connection",
  "tun_status",
]);

export function harness(init: HarnessInit = {}) {
  vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z") });
  const fake: FakeBridge = installFakeBridge();
  fake.on("resolve_host", () => "203.0.113.7");
  fake.on("build_xray_config", () => ({ outbounds: [{ tag: "proxy" }] }));
  const storage = new MemoryStorage(init.store);
  const state = {
    subs: init.subs ?? [sub([VLESS, HY2, TAVRIN])],
    activeId: init.active === undefined ? "sub-a" : init.active,
    lang: init.lang ?? ("ru" as Lang),
    focused: init.focused ?? true,
    visible: init.visible ?? true,
    online: init.online ?? true,
    body: "",
  };
  const active = () => state.subs.find((s) => s.id === state.activeId) ?? null;
  const choice = new ServerChoice(active, storage);
  const toasts: Toast[] = [];
  let toastCleared = 0;
  const onlineWaiters: Array<() => void> = [];
  let visibilityFn: () => void = () => {};
  const env: PageEnv = {
    visible: () => state.visible,
    focused: () => state.focused,
    online: () => state.online,
    wait_online: (ms) =>
      new Promise<void>((r) => {
        onlineWaiters.push(r);
        setTimeout(r, ms);
      }),
    on_visibility: (fn) => {
      visibilityFn = fn;
    },
    mark_status: (s) => {
      state.body = s;
    },
  };
  const imports: string[] = [];
  const routing = new RoutingProfiles({
    storage: () => storage,
    show_toast: (text, kind) => toasts.push({ text, kind, ms: 2600 }),
  });
  let importResult: () => Promise<SubscriptionFields> = () => Promise.reject("offline");
  const c = new ConnectionController({
    invoke: fake.call,
    listen: (event, handler) => listen(event, () => handler()),
    storage,
    choice,
    subscriptions: {
      active,
      any: () => state.subs.length > 0,
      write: (id, fields) => {
        state.subs = state.subs.map((s) => (s.id === id ? { ...s, ...fields } : s));
      },
      import_subscription: (url, sendHwid) => {
        imports.push(`${url} ${sendHwid}`);
        return importResult();
      },
    },
    routing,
    language: () => state.lang,
    text: (k) => tr(state.lang, k),
    show_toast: (text, kind, ms) => toasts.push({ text, kind, ms }),
    clear_toast: () => {
      toastCleared++;
    },
    env,
  });
  c.attach();
  return {
    c,
    fake,
    storage,
    state,
    choice,
    toasts,
    imports,
    get toastCleared() {
      return toastCleared;
    },
    routing,
    setImport(fn: () => Promise<SubscriptionFields>) {
      importResult = fn;
    },
    goOnline() {
      state.online = true;
      for (const r of onlineWaiters.splice(0)) r();
    },
    setVisible(v: boolean) {
      state.visible = v;
      visibilityFn();
    },
    /** The connect road's commands with their arguments, in the order sent. */
    road(from = 0): Array<[string, Record<string, unknown>]> {
      return fake.calls
        .slice(from)
        .filter((x) => ROAD.has(x.cmd))
        .map((x) => [x.cmd, x.args]);
    },
    names(from = 0): string[] {
      return fake.calls
        .slice(from)
        .filter((x) => ROAD.has(x.cmd))
        .map((x) => x.cmd);
    },
    mark(): number {
      return fake.calls.length;
    },
  };
}

/** Lets every pending promise chain run (timers stay where they are). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 300; i++) await Promise.resolve();
}

export const STOPS = ["clear_system_proxy", "stop_tun", "stop_xray", "stop_tavrinoxel"];

export type Harness = ReturnType<typeof harness>;

/** A connect through `node` that has reached "connected". */
export async function connected(h: Harness, node: Node = VLESS): Promise<void> {
  void h.c.connect_node(node);
  await settle();
  expect(h.c.status).toBe("connected");
}

/** A connect in a tunnel mode ("proxy" or "tun") that has reached "connected"; TUN counts as up at once. */
export async function connectedIn(h: Harness, mode: string, node: Node = VLESS): Promise<void> {
  h.storage.setItem("tunnel_mode", mode);
  h.fake.on("tun_status", () => true);
  void h.c.connect_node(node);
  await settle();
  await vi.advanceTimersByTimeAsync(700);
  await settle();
  expect(h.c.status).toBe("connected");
}

/** The tray texts sent so far. */
export const trays = (h: Harness) => h.fake.effects.filter((e) => e.startsWith("tray "));
