// The page's settings: one typed table of local-storage keys with their forms and defaults, and the readers
// and writers that every screen and sequence uses. Local storage holds texts only: a switch is "true" or
// "false", a list JSON text, a multi-line list lines joined by a line feed.
import { Listeners } from "./holder";

/** The part of local storage the page uses; tests pass an in-memory one. */
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function defaultStorage(): KeyValue {
  return globalThis.localStorage;
}

type KeyForm =
  | { kind: "switch"; onUnlessFalse?: true }
  | { kind: "choice"; choices: readonly string[]; def: string }
  | { kind: "text"; def: string; emptyIsDefault?: true }
  | { kind: "lines"; fallback?: string }
  | { kind: "apps" };

/** The settings the settings screen and the sequences keep, in the order they are saved. */
export const SETTINGS = {
  connect_on_launch: { kind: "switch" },
  update_on_open: { kind: "switch" },
  ping_on_launch: { kind: "switch" },
  server_sort: { kind: "choice", choices: ["none", "ping", "name"], def: "none" },
  allow_lan: { kind: "switch" },
  custom_ua: { kind: "text", def: "" },
  kill_switch: { kind: "switch" },
  auto_reconnect: { kind: "switch" },
  ip_pref: { kind: "choice", choices: ["auto", "ipv4", "ipv6"], def: "auto" },
  ping_type: { kind: "choice", choices: ["tcp", "get", "head"], def: "tcp" },
  fragment: { kind: "switch" },
  frag_packets: { kind: "text", def: "1-3", emptyIsDefault: true },
  frag_length: { kind: "text", def: "50-100", emptyIsDefault: true },
  frag_interval: { kind: "text", def: "10-20", emptyIsDefault: true },
  mux: { kind: "switch" },
  tunnel_mode: { kind: "choice", choices: ["proxy", "tun"], def: "proxy" },
  tun_only_selected: { kind: "switch" },
  tun_apps: { kind: "apps" },
  route_global_proxy: { kind: "switch", onUnlessFalse: true },
  route_domain_strategy: { kind: "choice", choices: ["AsIs", "IPIfNonMatch", "IPOnDemand"], def: "IPIfNonMatch" },
  route_order: { kind: "text", def: "block-proxy-direct", emptyIsDefault: true },
  route_direct_sites: { kind: "lines", fallback: "direct_domains" },
  route_direct_ip: { kind: "lines" },
  route_proxy_sites: { kind: "lines" },
  route_proxy_ip: { kind: "lines" },
  route_block_sites: { kind: "lines", fallback: "blocked_domains" },
  route_block_ip: { kind: "lines" },
  auto_update: { kind: "switch", onUnlessFalse: true },
} as const satisfies Record<string, KeyForm>;

type Table = typeof SETTINGS;
export type SettingKey = keyof Table;
type ValueOf<S> = S extends { kind: "switch" }
  ? boolean
  : S extends { kind: "choice"; choices: readonly (infer C)[] }
    ? C
    : S extends { kind: "lines" }
      ? string[]
      : S extends { kind: "apps" }
        ? string[]
        : string;
export type Settings = { -readonly [K in SettingKey]: ValueOf<Table[K]> };
export type TunnelMode = Settings["tunnel_mode"];
export type ServerSort = Settings["server_sort"];
export type IpPref = Settings["ip_pref"];
export type PingType = Settings["ping_type"];
export type DomainStrategy = Settings["route_domain_strategy"];

export const SETTING_KEYS = Object.keys(SETTINGS) as SettingKey[];

function readForm(storage: KeyValue, key: string, form: KeyForm): unknown {
  const raw = storage.getItem(key);
  switch (form.kind) {
    case "switch":
      return form.onUnlessFalse ? raw !== "false" : raw === "true";
    case "choice":
      return raw !== null && form.choices.includes(raw) ? raw : form.def;
    case "text":
      return raw === null || (form.emptyIsDefault && raw === "") ? form.def : raw;
    case "lines": {
      // Older versions kept two of the lists under other names; they are read only while the new key is absent.
      const text = raw ?? (form.fallback ? storage.getItem(form.fallback) : null);
      return text ? text.split("\n") : [];
    }
    case "apps":
      return parseStringList(raw);
  }
}

/** A JSON array of texts; anything unreadable gives the empty list. */
export function parseStringList(raw: string | null): string[] {
  if (raw === null) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function writeForm(storage: KeyValue, key: string, form: KeyForm, value: unknown): void {
  switch (form.kind) {
    case "switch":
      storage.setItem(key, value ? "true" : "false");
      return;
    case "lines":
      storage.setItem(key, (value as string[]).join("\n"));
      return;
    case "apps":
      storage.setItem(key, JSON.stringify(value));
      return;
    default:
      storage.setItem(key, String(value));
  }
}

/** One setting as local storage holds it now (readers outside the settings screen read at the moment of use). */
export function readSetting<K extends SettingKey>(key: K, storage: KeyValue = defaultStorage()): Settings[K] {
  return readForm(storage, key, SETTINGS[key]) as Settings[K];
}

export function writeSetting<K extends SettingKey>(
  key: K,
  value: Settings[K],
  storage: KeyValue = defaultStorage(),
): void {
  writeForm(storage, key, SETTINGS[key], value);
}

export function readSettings(storage: KeyValue = defaultStorage()): Settings {
  const out = {} as Record<string, unknown>;
  for (const key of SETTING_KEYS) out[key] = readForm(storage, key, SETTINGS[key]);
  return out as Settings;
}

/** Writes every setting of the table back (`save_settings`). */
export function save_settings(settings: Settings, storage: KeyValue = defaultStorage()): void {
  for (const key of SETTING_KEYS) writeForm(storage, key, SETTINGS[key], settings[key]);
}

export const DEFAULT_SETTINGS: Settings = readSettings({
  getItem: () => null,
  setItem: () => {},
  removeItem: () => {},
});

/** What the settings screen's reset restores; TUN mode, its applications and everything outside the table stay. */
export function reset_settings(current: Settings): Settings {
  return {
    ...DEFAULT_SETTINGS,
    tunnel_mode: current.tunnel_mode,
    tun_only_selected: current.tun_only_selected,
    tun_apps: current.tun_apps,
  };
}

/**
 * The settings as the page holds them. The first state knows only `ping_type`; the second stage reads the
 * rest once the page has been drawn. After that a change writes its own key at once and nothing else, so a
 * value that another writer stored meanwhile (a routing profile) is never put back.
 */
export class SettingsHolder {
  private current: Settings;
  private loaded = false;
  private readonly listeners = new Listeners();

  constructor(
    private readonly storage: KeyValue,
    pingType: PingType = DEFAULT_SETTINGS.ping_type,
  ) {
    this.current = { ...DEFAULT_SETTINGS, ping_type: pingType };
  }

  get values(): Settings {
    return this.current;
  }

  /** Whether the second stage has read the stored values. */
  get read(): boolean {
    return this.loaded;
  }

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }

  /** The second stage; what it read is written back once, in its normal form. */
  load(): void {
    this.current = readSettings(this.storage);
    save_settings(this.current, this.storage);
    this.loaded = true;
    this.listeners.notify();
  }

  set<K extends SettingKey>(key: K, value: Settings[K]): void {
    if (this.current[key] === value) return;
    this.current = { ...this.current, [key]: value };
    writeSetting(key, value, this.storage);
    this.listeners.notify();
  }

  /** Values another writer has already stored. */
  took(values: Partial<Settings>): void {
    this.current = { ...this.current, ...values };
    this.listeners.notify();
  }

  /** The settings screen's reset (`reset_settings`), written back whole. */
  reset(): void {
    this.current = reset_settings(this.current);
    save_settings(this.current, this.storage);
    this.listeners.notify();
  }
}

// ---- the keys read while the first state is built ----

export type Theme = string; // "dark" or "light"; any other non-empty stored text is kept as it is

export interface EarlySettings {
  subscriptionsText: string | null;
  activeSubId: string | null;
  storiesSeen: string[];
  language: string;
  theme: Theme;
  sendHwid: boolean;
  pingType: PingType;
  lastNodeKey: string | null;
}

export function readEarlySettings(storage: KeyValue = defaultStorage()): EarlySettings {
  const nonEmpty = (key: string, def: string) => {
    const v = storage.getItem(key);
    return v ? v : def;
  };
  return {
    subscriptionsText: storage.getItem("subscriptions"),
    activeSubId: storage.getItem("active_sub_id"),
    storiesSeen: parseStringList(storage.getItem("stories_seen")),
    language: nonEmpty("language", "ru"),
    theme: nonEmpty("theme", "dark"),
    sendHwid: storage.getItem("send_hwid") !== "false",
    pingType: readForm(storage, "ping_type", SETTINGS.ping_type) as PingType,
    lastNodeKey: storage.getItem("last_node_key"),
  };
}
