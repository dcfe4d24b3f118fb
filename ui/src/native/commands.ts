// The contract with the native half, typed once: the program's thirty commands and the shell services the
// page calls, each with its argument record (keys in the order the native side reads them, and how it reads
// each) and its result. `invoke` is typed by it, and the tests' fake native side reads arguments from it.

/** How the dispatcher reads a program command's argument. */
export type Kind = "text" | "borrowedText" | "optText" | "bool" | "optBool" | "u16" | "u32" | "optU64" | "any";
/** How the shell reads a service's argument ("channel": a progress channel, sent in its JSON form). */
export type ShellKind = "text" | "uint" | "channel";

/** The program's commands. */
export const COMMANDS = {
  greet: { name: "borrowedText" },
  notify: { title: "text", body: "text" },
  store_set: { key: "text", value: "text" },
  store_get: { key: "text" },
  tun_status: {},
  update_tray: { status: "text", server: "text", speed: "text", toggleLabel: "text" },
  get_platform: {},
  get_device_hwid: {},
  build_xray_config: {
    node: "any",
    opts: "any",
    socksPort: "u16",
    httpPort: "u16",
    listenAddr: "text",
    apiPort: "u16",
    tunnel: "bool",
  },
  list_installed_apps: {},
  start_xray: { configJson: "text", assetDir: "optText" },
  start_singbox: { configJson: "text" },
  stop_xray: {},
  start_tavrinoxel: {
    server: "text",
    token: "text",
    serverName: "text",
    cc: "text",
    maxStreams: "u32",
    brutalBps: "optU64",
    listen: "text",
  },
  stop_tavrinoxel: {},
  xray_traffic: { apiPort: "u16" },
  set_system_proxy: { socksPort: "text", httpPort: "text" },
  clear_system_proxy: {},
  fetch_subscription_native: { url: "text", sendHwid: "optBool", userAgent: "optText" },
  ensure_geo_assets: { geoipUrl: "optText", geositeUrl: "optText" },
  start_tun: { configJson: "text" },
  stop_tun: {},
  cabinet_request: { url: "text", method: "optText", token: "optText", body: "optText" },
  tcp_ping: { host: "text", port: "u16" },
  udp_ping: { host: "text", port: "u16" },
  http_ping: { host: "text", port: "u16", method: "text" },
  quic_ping: { host: "text", port: "u16" },
  icmp_ping: { host: "text" },
  check_connection: { httpPort: "text" },
  resolve_host: { host: "text" },
} as const satisfies Record<string, Record<string, Kind>>;

/** The shell services the page calls. */
export const SHELL = {
  "plugin:app|version": {},
  "plugin:deep-link|get_current": {},
  "plugin:event|listen": { event: "text", handler: "uint" },
  "plugin:event|unlisten": { event: "text", eventId: "uint" },
  "plugin:autostart|is_enabled": {},
  "plugin:autostart|enable": {},
  "plugin:autostart|disable": {},
  "plugin:opener|open_url": { url: "text" },
  "plugin:clipboard-manager|read_text": {},
  "plugin:clipboard-manager|write_text": { text: "text" },
  "plugin:process|restart": {},
  "plugin:process|exit": {},
  "plugin:updater|check": {},
  "plugin:updater|download_and_install": { rid: "uint", onEvent: "channel" },
  "plugin:window|close": {},
  "plugin:window|minimize": {},
  "plugin:window|toggle_maximize": {},
  "plugin:window|start_dragging": {},
} as const satisfies Record<string, Record<string, ShellKind>>;

export interface InstalledApp {
  name: string;
  exec: string;
  bundle_id: string;
  path: string;
}

/** What the updater's check offers. */
export interface FoundUpdate {
  rid: number;
  version: string;
  notes?: string | null;
}

/** What each command and service answers. */
export interface Results {
  greet: string;
  notify: null;
  store_set: null;
  store_get: string | null;
  tun_status: boolean;
  update_tray: null;
  get_platform: string;
  get_device_hwid: string;
  build_xray_config: unknown;
  list_installed_apps: InstalledApp[];
  start_xray: null;
  start_singbox: null;
  stop_xray: null;
  start_tavrinoxel: null;
  stop_tavrinoxel: null;
  /** Uploaded and downloaded bytes. */
  xray_traffic: [number, number];
  set_system_proxy: null;
  clear_system_proxy: null;
  /** The download's fields (SubscriptionData), as an object or its JSON text. */
  fetch_subscription_native: unknown;
  /** The folder of the downloaded geo files. */
  ensure_geo_assets: string | null;
  start_tun: null;
  stop_tun: null;
  cabinet_request: { status: number; body: string };
  tcp_ping: number;
  udp_ping: number;
  http_ping: number;
  quic_ping: number;
  icmp_ping: number;
  check_connection: unknown;
  resolve_host: unknown;
  "plugin:app|version": string;
  "plugin:deep-link|get_current": string[] | null;
  "plugin:event|listen": number;
  "plugin:event|unlisten": null;
  "plugin:autostart|is_enabled": boolean;
  "plugin:autostart|enable": null;
  "plugin:autostart|disable": null;
  "plugin:opener|open_url": null;
  "plugin:clipboard-manager|read_text": string;
  "plugin:clipboard-manager|write_text": null;
  "plugin:process|restart": null;
  "plugin:process|exit": null;
  "plugin:updater|check": FoundUpdate | null;
  "plugin:updater|download_and_install": null;
  "plugin:window|close": null;
  "plugin:window|minimize": null;
  "plugin:window|toggle_maximize": null;
  "plugin:window|start_dragging": null;
}

type Contract = typeof COMMANDS & typeof SHELL;
export type CommandName = keyof Contract;

// Every command has its result, and every result its command.
type Same<A, B> = [Exclude<keyof A, keyof B>, Exclude<keyof B, keyof A>] extends [never, never] ? true : never;
export type ResultsCoverCommands = Same<Results, Contract>;
export const RESULTS_COVER_COMMANDS: ResultsCoverCommands = true;

type ValueOf<K> = K extends "text" | "borrowedText"
  ? string
  : K extends "optText"
    ? string | null
    : K extends "bool"
      ? boolean
      : K extends "optBool"
        ? boolean | null
        : K extends "u16" | "u32" | "uint"
          ? number
          : K extends "optU64"
            ? number | null
            : unknown;
type OptionalKeys<S> = { [P in keyof S]: S[P] extends `opt${string}` ? P : never }[keyof S];
type Flat<T> = { [P in keyof T]: T[P] };

/** A command's argument record: optional keys may be left out. */
export type Args<C extends CommandName> = Flat<
  { [P in Exclude<keyof Contract[C], OptionalKeys<Contract[C]>>]: ValueOf<Contract[C][P]> } & {
    [P in OptionalKeys<Contract[C]>]?: ValueOf<Contract[C][P]>;
  }
>;
export type Result<C extends CommandName> = Results[C];
/** The arguments after the command's name: none needed when every key may be left out. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- "every key may be left out"
export type ArgsParam<C extends CommandName> = {} extends Args<C> ? [args?: Args<C>] : [args: Args<C>];

/** One call through the bridge, typed by the contract. */
export type Invoke = <C extends CommandName>(cmd: C, ...args: ArgsParam<C>) => Promise<Result<C>>;
/** One call whose answer comes as the JSON text the bridge carried, unread; a failure as with `Invoke`. */
export type InvokeText = <C extends CommandName>(cmd: C, ...args: ArgsParam<C>) => Promise<readonly string[]>;
