// Applying routing profiles: the route settings every connect reads, the toasts of the link actions, and the
// rule that applies the active subscription's own profile whenever it or its text changes.
import { default_routing_profile, parse_routing_profile, ROUTING_LISTS, type RoutingProfile } from "../core/routing";
import { textLang, type Lang } from "../core/texts";
import { defaultStorage, writeSetting, type KeyValue, type Settings } from "./settings";
import { show_toast, type ToastKind } from "./toast";

const TEXTS = {
  parseFailed: { ru: "Не удалось разобрать роутинг", en: "Couldn't parse routing" },
  disabled: { ru: "Роутинг выключен (правила очищены)", en: "Routing disabled (rules cleared)" },
} as const satisfies Record<string, Record<Lang, string>>;

function imported(lang: Lang, n: number): string {
  return lang === "ru" ? `Роутинг импортирован (${n} правил)` : `Routing imported (${n} rules)`;
}

export type RouteSettings = Pick<
  Settings,
  | "route_global_proxy"
  | "route_domain_strategy"
  | "route_order"
  | "route_direct_sites"
  | "route_direct_ip"
  | "route_proxy_sites"
  | "route_proxy_ip"
  | "route_block_sites"
  | "route_block_ip"
>;

/** The route settings a profile stands for, in writing order. */
export function route_settings(p: RoutingProfile): RouteSettings {
  return {
    route_global_proxy: p.globalProxy,
    route_domain_strategy: p.domainStrategy as Settings["route_domain_strategy"],
    route_order: p.routeOrder,
    route_direct_sites: p.directSites,
    route_direct_ip: p.directIp,
    route_proxy_sites: p.proxySites,
    route_proxy_ip: p.proxyIp,
    route_block_sites: p.blockSites,
    route_block_ip: p.blockIp,
  };
}

/** What applying a profile needs from the page; every field has the page's own default. */
export interface RoutingHost {
  storage?: () => KeyValue;
  /** The page language as stored ("ru", "en"). */
  language?: () => string | null;
  show_toast?: (text: string, kind: ToastKind) => void;
  /** The page's state takes the values just written to local storage. */
  on_settings?: (values: RouteSettings) => void;
}

export class RoutingProfiles {
  private listeners = new Set<() => void>();
  private lastApplied: { id: string; text: string } | null = null;
  private host: Required<RoutingHost>;

  constructor(host: RoutingHost = {}) {
    this.host = {
      storage: defaultStorage,
      language: () => this.host.storage().getItem("language"),
      show_toast: (text, kind) => show_toast(text, kind),
      on_settings: () => {},
    };
    const target = this.host as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(host)) if (v !== undefined) target[k] = v;
  }

  /** Called after every applied profile; the connection controller reconnects on it. Returns the unsubscribe. */
  on_routing_changed(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  apply_routing_profile(profile: RoutingProfile, userInitiated: boolean): void {
    const values = route_settings(profile);
    const storage = this.host.storage();
    for (const key of Object.keys(values) as Array<keyof RouteSettings>) writeSetting(key, values[key], storage);
    this.host.on_settings(values);
    if (userInitiated) {
      const n = ROUTING_LISTS.reduce((sum, k) => sum + profile[k].length, 0);
      this.host.show_toast(imported(this.lang(), n), "info");
    }
    for (const fn of [...this.listeners]) fn();
  }

  /** A profile handed over by a link ("routing/add/…", "routing/onadd/…"). */
  add_routing_from_link(text: string): void {
    const profile = parse_routing_profile(text);
    if (profile) this.apply_routing_profile(profile, true);
    else this.host.show_toast(TEXTS.parseFailed[this.lang()], "error");
  }

  /** "routing/off": back to the default profile. */
  routing_off(): void {
    this.apply_routing_profile(default_routing_profile(), false);
    this.host.show_toast(TEXTS.disabled[this.lang()], "info");
  }

  /**
   * The active subscription's own profile, run whenever the active subscription or its routing text changes.
   * One subscription and text are applied once per page life; an unreadable text changes nothing.
   */
  apply_subscription_routing(sub: { id: string; routing?: unknown } | null | undefined): void {
    const text = sub?.routing;
    if (!sub || typeof text !== "string" || text === "") return;
    const last = this.lastApplied;
    if (last && last.id === sub.id && last.text === text) return;
    const profile = parse_routing_profile(text);
    if (!profile) return;
    this.lastApplied = { id: sub.id, text };
    this.apply_routing_profile(profile, false);
  }

  private lang(): Lang {
    return textLang(this.host.language());
  }
}
