// The connection controller: from "not connected" to "connected" and back. It owns the status and the
// attempt number, starts the local engine for the chosen server, verifies the tunnel, sets the system proxy
// or brings the TUN tunnel up, stops everything on cancel and disconnect and handles a lost connection; the
// traffic counters (traffic.ts) and the tray's and notifications' texts (tray.ts) follow its status. The
// native half is reached only through the `invoke` it is given.
import { same_server, type Node } from "../core/node";
import type { Subscription, SubscriptionFields } from "../core/subscription";
import {
  build_engine_chain_config,
  build_hysteria2_proxy_config,
  build_tun_config,
  engine_start_args,
  LinkReadError,
  type TunOptions,
} from "../core/singbox";
import { API_PORT, ENGINE_PORT, HTTP_PORT, SOCKS_PORT } from "../core/ports";
import { parse_routing_profile, type RoutingProfile } from "../core/routing";
import type { Lang, TextKey } from "../core/texts";
import type { Args, ArgsParam, CommandName, Invoke, Result } from "../native/commands";
import { CommandQueue } from "./command_queue";
import { readSetting, type KeyValue, type SettingKey, type Settings, type TunnelMode } from "./settings";
import type { ToastKind } from "./toast";
import type { ServerChoice } from "./server_choice";
import { TrafficSampler, type TrafficStats } from "./traffic";
import { NO_SPEED, NOTIFY_TITLE, status_notice, tray_texts, TraySender, type TrayTexts } from "./tray";

export type ConnectionStatus = "disconnected" | "connecting" | "connected" | "error";
export type EngineKind = "xray" | "singbox";

export interface LastConnection {
  node: Node;
  listenAddr: string;
  mode: TunnelMode;
}

export interface Fragment {
  packets: string;
  length: string;
  interval: string;
}

// The route settings a connect sends: a routing profile without its geo addresses.
export type RoutingConfig = Omit<RoutingProfile, "geoipUrl" | "geositeUrl">;

export interface XrayOpts {
  ipPref: string;
  mux: boolean;
  fragment?: Fragment;
  routing: RoutingConfig;
}

const TUN_POLLS = 60;
const TUN_POLL_MS = 700;
const WATCHDOG_MS = 1500;
const ONLINE_WAIT_MS = 5 * 60 * 1000;
const RECONNECT_PAUSE_MS = 1500;
const RECONNECT_TRIES = 3;
const RECONNECT_STEP_MS = 1200;

// Texts of the connect road. The first three exist in Russian only.
const LEGACY_FAILED = "Не удалось обновить старый профиль. Обновите подписку перед подключением.";
export const GEO_FAILED = "Не удалось загрузить геобазы провайдера. Подключение остановлено.";
const CONNECT_FAILED = "Ошибка при подключении";
const MESSAGES = {
  proxyCheckFailed: {
    ru: "Не удалось установить соединение через сервер. Попробуйте другой сервер.",
    en: "Failed to establish connection through the server. Try another server.",
  },
  tunCheckFailed: {
    ru: "Не удалось подключиться через сервер. Попробуйте другой.",
    en: "Failed to connect via server. Try another.",
  },
  tunRefused: { ru: "Нужен пароль администратора для TUN-режима", en: "Admin password required for TUN mode" },
  tunNotUp: { ru: "Не удалось поднять TUN-туннель", en: "Failed to bring up the TUN tunnel" },
  tunDropped: { ru: "TUN-туннель разорван (движок остановлен)", en: "TUN tunnel dropped (engine stopped)" },
  restored: { ru: "Соединение восстановлено", en: "Connection restored" },
  killSwitch: {
    ru: "Соединение потеряно. Трафик заблокирован (kill-switch).",
    en: "Connection lost. Traffic blocked (kill-switch).",
  },
  lost: { ru: "VPN отключён (соединение потеряно)", en: "VPN disconnected (connection lost)" },
} as const;

/** What the page around the controller offers: visibility, focus, the network state, the body's mark. */
export interface PageEnv {
  visible(): boolean;
  focused(): boolean;
  online(): boolean;
  /** Resolves on the browser's "online" event or after `ms`, whichever comes first. */
  wait_online(ms: number): Promise<void>;
  /** Calls `fn` on every change of visibility; returns the unsubscribe where it can. */
  on_visibility(fn: () => void): (() => void) | void;
  mark_status(status: ConnectionStatus): void;
}

export interface SubscriptionAccess {
  /** The active subscription, or none. */
  active(): Subscription | null;
  /** Whether the list holds any subscription at all. */
  any(): boolean;
  /** Writes a download's fields over the subscription with this id; nothing when it is gone. */
  write(id: string, fields: Partial<Subscription>): void;
  /** Downloads and reads a subscription address (device headers per `sendHwid`, default User-Agent). */
  import_subscription(url: string, sendHwid: boolean): Promise<SubscriptionFields>;
}

export interface ControllerDeps {
  invoke: Invoke;
  listen(event: string, handler: () => void): unknown;
  storage: KeyValue;
  choice: ServerChoice;
  subscriptions: SubscriptionAccess;
  /** Announces every applied routing profile; a running connection restarts on it. */
  routing?: { on_routing_changed(fn: () => void): unknown };
  language(): Lang;
  text(key: TextKey): string;
  show_toast(text: string, kind: ToastKind, ms: number): void;
  clear_toast(): void;
  env: PageEnv;
}

// An attempt that a newer one has replaced ends here, quietly.
const SUPERSEDED = Symbol("superseded");
// The check through the new engine failed.
const CHECK_FAILED = Symbol("check failed");

/** An error raised by the page itself; its message is shown as it is. */
export class PageError extends Error {}

// The commands that stop what the page started outside.
type Stop = "clear_system_proxy" | "stop_tun" | "stop_xray" | "stop_tavrinoxel";
const STOPS: readonly Stop[] = ["clear_system_proxy", "stop_tun", "stop_xray", "stop_tavrinoxel"];

// The commands that change what runs outside the page; they travel through the queue.
export const ORDERED: ReadonlySet<CommandName> = new Set<CommandName>([
  "start_xray",
  "start_singbox",
  "start_tavrinoxel",
  "stop_xray",
  "stop_tavrinoxel",
  "set_system_proxy",
  "clear_system_proxy",
  "start_tun",
  "stop_tun",
]);

function clean_lines(lines: string[]): string[] {
  return lines.map((s) => s.trim()).filter((s) => s !== "");
}

/** The client options sent with every engine start, read afresh from the settings. */
export function build_xray_opts(storage: KeyValue): XrayOpts {
  const get = <K extends SettingKey>(k: K) => readSetting(k, storage);
  const opts: XrayOpts = { ipPref: get("ip_pref"), mux: get("mux") } as XrayOpts;
  if (get("fragment")) {
    opts.fragment = { packets: get("frag_packets"), length: get("frag_length"), interval: get("frag_interval") };
  }
  opts.routing = {
    globalProxy: get("route_global_proxy"),
    domainStrategy: get("route_domain_strategy"),
    routeOrder: get("route_order"),
    directSites: clean_lines(get("route_direct_sites")),
    directIp: clean_lines(get("route_direct_ip")),
    proxySites: clean_lines(get("route_proxy_sites")),
    proxyIp: clean_lines(get("route_proxy_ip")),
    blockSites: clean_lines(get("route_block_sites")),
    blockIp: clean_lines(get("route_block_ip")),
  };
  return opts;
}

export interface StartupHooks {
  /** Refreshes a subscription (awaited). */
  refresh(id: string): Promise<unknown>;
  /** The latency run over a subscription's servers (not awaited). */
  latency_run(sub: Subscription): unknown;
}

export class ConnectionController {
  status: ConnectionStatus = "disconnected";
  attempt = 0;
  engine: EngineKind = "xray";
  last: LastConnection | null = null;
  lossHandling = false;
  elevationRefused = false;
  killSwitchBanner = false;
  sessionStart: number | null = null;
  tray: TrayTexts = { status: "", server: "", speed: NO_SPEED, toggle: "" };

  private readonly queue = new CommandQueue();
  // Pieces the page started outside since it last stopped them.
  private readonly up = { proxy: false, tun: false, core: false, engine: false };
  private listeners = new Set<() => void>();
  private attached = false;
  private startupDone = false;
  // The attempt number a user's disconnect took.
  private disconnecting = -1;
  private prevStatus: ConnectionStatus = "disconnected";
  // The node the running or starting connection's configuration was built from, as it was then: a refresh
  // may put another server at its id meanwhile (ids are positions).
  private inUse: Node | null = null;
  private readonly traySender: TraySender;
  private readonly sampler: TrafficSampler;
  private watchdogTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly d: ControllerDeps) {
    this.traySender = new TraySender(d.invoke);
    this.sampler = new TrafficSampler({
      invoke: d.invoke,
      visible: () => d.env.visible(),
      counting: () => this.engine === "xray",
      on_shown: () => this.changed(),
      on_speed: (text) => {
        if (text === this.tray.speed) return;
        this.tray.speed = text;
        this.traySender.send(this.tray);
      },
    });
  }

  /** The newest counters and speeds. */
  get traffic(): TrafficStats {
    return this.sampler.traffic;
  }

  /** The counters and speeds the screen was last given. */
  get shown(): TrafficStats {
    return this.sampler.shown;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  /** Registers the event listeners once; each handler reads the controller's state when it runs. */
  attach(): void {
    if (this.attached) return;
    this.attached = true;
    this.d.listen("xray://exited", () => this.report_loss());
    this.d.listen("tun://auth-failed", () => {
      this.elevationRefused = true;
    });
    this.d.listen("tray://toggle", () => this.toggle_connection());
    this.d.routing?.on_routing_changed(() => this.routing_changed());
    this.d.env.on_visibility(() => {
      if (this.status === "connected") this.sampler.visibility_changed();
    });
    this.d.env.mark_status(this.status);
    this.push_tray_texts();
  }

  // ---- commands

  private send<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): Promise<Result<C>> {
    if (!ORDERED.has(cmd)) return this.d.invoke(cmd, ...args);
    return this.queue.run(() => this.send_now(cmd, ...args));
  }

  private send_now<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): Promise<Result<C>> {
    switch (cmd) {
      case "start_xray":
      case "start_singbox":
        this.up.core = true;
        break;
      case "stop_xray":
        this.up.core = false;
        break;
      case "start_tavrinoxel":
        this.up.engine = true;
        break;
      case "stop_tavrinoxel":
        this.up.engine = false;
        break;
      case "set_system_proxy":
        this.up.proxy = true;
        break;
      case "clear_system_proxy":
        this.up.proxy = false;
        break;
      case "start_tun":
        this.up.tun = true;
        break;
      case "stop_tun":
        this.up.tun = false;
        break;
      default:
        break;
    }
    return this.d.invoke(cmd, ...args);
  }

  private async send_quiet(cmd: Stop): Promise<void> {
    try {
      await this.send(cmd);
    } catch {
      // Stops that fail are left as they are.
    }
  }

  private check(mine: number): void {
    if (this.attempt !== mine) throw SUPERSEDED;
  }

  private wait(ms: number): Promise<void> {
    return new Promise((r) => setTimeout(r, ms));
  }

  // ---- state

  private set_status(next: ConnectionStatus): void {
    if (next === this.status) return;
    const prev = this.status;
    this.status = next;
    if (next === "disconnected" || next === "error") this.inUse = null;
    this.d.env.mark_status(next);
    if (prev === "connected") {
      this.sampler.stop();
      this.tray.speed = NO_SPEED;
      this.stop_watchdog();
    }
    if (next === "connected") {
      if (this.last) this.d.choice.remember_connected(this.last.node);
      this.sampler.start();
      if (this.last?.mode === "tun") this.start_watchdog();
    }
    this.notify_status_change(next);
    this.push_tray_texts();
    this.changed();
  }

  private setting<K extends SettingKey>(key: K): Settings[K] {
    return readSetting(key, this.d.storage);
  }

  private listen_addr(): string {
    return this.setting("allow_lan") ? "0.0.0.0" : "127.0.0.1";
  }

  private msg(key: keyof typeof MESSAGES, lang: Lang = this.d.language()): string {
    return MESSAGES[key][lang === "en" ? "en" : "ru"];
  }

  // ---- engine

  build_xray_opts(): XrayOpts {
    return build_xray_opts(this.d.storage);
  }

  /** Starts the local proxy for a node by its type; any failure passes to the caller. */
  async start_engine(node: Node, listen: string, tunnel: boolean, mine: number): Promise<void> {
    if (node.type === "tavrinoxel") {
      const args = engine_start_args(node, `127.0.0.1:${ENGINE_PORT}`) as Args<"start_tavrinoxel">;
      await this.send("start_tavrinoxel", args);
      this.check(mine);
      const config = build_engine_chain_config(ENGINE_PORT, SOCKS_PORT, HTTP_PORT, listen);
      await this.send("start_singbox", { configJson: JSON.stringify(config) });
      this.engine = "singbox";
      this.check(mine);
      return;
    }
    await this.send_quiet("stop_tavrinoxel");
    this.check(mine);
    if (node.type === "hysteria2") {
      const config = build_hysteria2_proxy_config(node, SOCKS_PORT, HTTP_PORT, listen);
      await this.send("start_singbox", { configJson: JSON.stringify(config) });
      this.engine = "singbox";
      this.check(mine);
      return;
    }
    const geo: { geoipUrl?: string; geositeUrl?: string } =
      parse_routing_profile(this.d.subscriptions.active()?.routing) ?? {};
    let assetDir: string | null = null;
    if (geo.geoipUrl || geo.geositeUrl) {
      try {
        const dir = await this.send("ensure_geo_assets", {
          geoipUrl: geo.geoipUrl ?? null,
          geositeUrl: geo.geositeUrl ?? null,
        });
        assetDir = typeof dir === "string" ? dir : null;
      } catch {
        this.check(mine);
        throw new PageError(GEO_FAILED);
      }
      this.check(mine);
    }
    const config = await this.send("build_xray_config", {
      node,
      opts: this.build_xray_opts(),
      socksPort: SOCKS_PORT,
      httpPort: HTTP_PORT,
      listenAddr: listen,
      apiPort: API_PORT,
      tunnel,
    });
    this.check(mine);
    await this.send("start_xray", { configJson: JSON.stringify(config), assetDir });
    this.engine = "xray";
    this.check(mine);
  }

  /** Stops everything the page may have started, as one block of the queue. */
  stop_all(): Promise<void> {
    return this.queue.run(async () => {
      for (const cmd of STOPS) {
        try {
          await this.send_now(cmd);
        } catch {
          // ignored
        }
      }
    });
  }

  // ---- connect

  private target(given?: Node | null): Node | null {
    return given ?? this.d.choice.current_server();
  }

  async connect_node(given?: Node | null): Promise<void> {
    let target = this.target(given);
    const sub = this.d.subscriptions.active();
    if (target && target.outbound && !target.providerConfig && sub) {
      const found = await this.refresh_legacy(target, sub);
      if (!found) {
        this.d.show_toast(LEGACY_FAILED, "error", 5000);
        return;
      }
      target = found;
    }
    if (!target) {
      this.d.show_toast(this.d.text("connectFirst"), "error", 2600);
      return;
    }
    const mine = ++this.attempt;
    this.inUse = target;
    this.set_status("connecting");
    // Already connecting: the status is as it was, the server another.
    this.push_tray_texts();
    this.d.clear_toast();
    this.killSwitchBanner = false;
    this.changed();
    try {
      if (this.setting("tunnel_mode") === "tun") await this.connect_tun(target, mine);
      else await this.connect_proxy(target, mine);
    } catch (e) {
      await this.connect_failed(e, mine);
    }
  }

  // A node stored by an older version has no full configuration: download its subscription again and take
  // the same server from the new list. The result goes into the subscription that was active when this began.
  private async refresh_legacy(target: Node, sub: Subscription): Promise<Node | null> {
    let result: Awaited<ReturnType<SubscriptionAccess["import_subscription"]>>;
    try {
      result = await this.d.subscriptions.import_subscription(sub.url, this.d.storage.getItem("send_hwid") !== "false");
    } catch {
      return null;
    }
    const nodes = result.nodes ?? [];
    const found =
      nodes.find((n) => n.id === target.id) ??
      nodes.find((n) => n.name === target.name && n.address === target.address);
    if (!found || !found.providerConfig) return null;
    this.d.subscriptions.write(sub.id, result);
    return found;
  }

  private async connect_failed(e: unknown, mine: number): Promise<void> {
    if (e === SUPERSEDED || this.attempt !== mine) return;
    await this.stop_all();
    if (this.attempt !== mine) return;
    this.sessionStart = null;
    this.set_status("error");
    // Only the page's own messages are shown; anything else that broke the road is the generic failure.
    const own = e instanceof PageError || e instanceof LinkReadError;
    this.d.show_toast(own ? e.message : CONNECT_FAILED, "error", 4000);
  }

  private async fail_with(text: string, ms: number, mine: number): Promise<void> {
    this.check(mine);
    await this.stop_all();
    this.check(mine);
    this.sessionStart = null;
    this.set_status("error");
    this.d.show_toast(text, "error", ms);
  }

  // The proxy mode's steps once the server is chosen: the engine, the check through it, the system proxy,
  // and what the previous mode left up. A failed check throws CHECK_FAILED.
  private async proxy_up(node: Node, listen: string, mine: number): Promise<void> {
    await this.start_engine(node, listen, false, mine);
    try {
      await this.send("check_connection", { httpPort: String(HTTP_PORT) });
    } catch {
      throw CHECK_FAILED;
    }
    this.check(mine);
    await this.send("set_system_proxy", { socksPort: String(SOCKS_PORT), httpPort: String(HTTP_PORT) });
    this.check(mine);
    await this.undo_leftovers("proxy", node, mine);
  }

  private async connect_proxy(target: Node, mine: number): Promise<void> {
    const listen = this.listen_addr();
    try {
      await this.proxy_up(target, listen, mine);
    } catch (e) {
      if (e === CHECK_FAILED) return this.fail_with(this.msg("proxyCheckFailed"), 4500, mine);
      throw e;
    }
    this.last = { node: target, listenAddr: listen, mode: "proxy" };
    this.sessionStart = Date.now();
    this.set_status("connected");
  }

  // A connect never stops the running connection first; once the new piece is up, what the page left up
  // from the previous mode and the new connection does not use is taken down.
  private async undo_leftovers(mode: TunnelMode, target: Node, mine: number): Promise<void> {
    const undo: Stop[] = [];
    if (mode === "proxy") {
      if (this.up.tun) undo.push("stop_tun");
    } else {
      if (this.up.proxy) undo.push("clear_system_proxy");
      if (target.type === "hysteria2") {
        if (this.up.core) undo.push("stop_xray");
        if (this.up.engine) undo.push("stop_tavrinoxel");
      }
    }
    for (const cmd of undo) {
      await this.send_quiet(cmd);
      this.check(mine);
    }
  }

  private app_rules(): { apps: string[]; onlySelected: boolean } {
    return { apps: this.setting("tun_apps"), onlySelected: this.setting("tun_only_selected") };
  }

  private async connect_tun(target: Node, mine: number): Promise<void> {
    this.elevationRefused = false;
    const appRules = this.app_rules();
    let serverIp: string | undefined;
    try {
      const ip = await this.send("resolve_host", { host: target.address });
      if (typeof ip === "string") serverIp = ip;
    } catch {
      // the configuration is then built without the server's address
    }
    this.check(mine);
    let config: unknown;
    if (target.type !== "hysteria2") {
      await this.start_engine(target, "127.0.0.1", true, mine);
      try {
        await this.send("check_connection", { httpPort: String(HTTP_PORT) });
      } catch {
        return this.fail_with(this.msg("tunCheckFailed"), 4500, mine);
      }
      this.check(mine);
      const opts: TunOptions = { socksPort: SOCKS_PORT, appRules, serverIp, platform: "windows" };
      if (target.type === "tavrinoxel") opts.engineChain = true;
      config = build_tun_config(opts);
    } else {
      config = build_tun_config({ hysteriaNode: target, appRules, serverIp, platform: "windows" });
    }
    await this.send("start_tun", { configJson: JSON.stringify(config) });
    this.check(mine);
    let ok = false;
    for (let i = 0; i < TUN_POLLS; i++) {
      await this.wait(TUN_POLL_MS);
      this.check(mine);
      if (this.elevationRefused) break;
      const up = await this.send("tun_status");
      this.check(mine);
      if (up === true) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      const text = this.elevationRefused ? this.msg("tunRefused") : this.msg("tunNotUp");
      return this.fail_with(text, 4500, mine);
    }
    await this.undo_leftovers("tun", target, mine);
    this.last = { node: target, listenAddr: "127.0.0.1", mode: "tun" };
    this.sessionStart = Date.now();
    this.set_status("connected");
  }

  cancel_connection(): Promise<void> {
    this.attempt++;
    this.sessionStart = null;
    this.killSwitchBanner = false;
    this.set_status("disconnected");
    this.changed();
    return this.stop_all();
  }

  async disconnect_all(): Promise<void> {
    const mine = ++this.attempt;
    this.disconnecting = mine;
    this.killSwitchBanner = false;
    this.changed();
    await this.stop_all();
    // A connect begun while the stops ran owns the status now.
    if (this.attempt !== mine) return;
    this.sessionStart = null;
    this.set_status("disconnected");
  }

  toggle_connection(): void {
    if (!this.d.subscriptions.any()) {
      this.d.show_toast(this.d.text("connectFirst"), "error", 2600);
      return;
    }
    switch (this.status) {
      case "connecting":
        void this.cancel_connection();
        break;
      case "connected":
      case "error":
        void this.disconnect_all();
        break;
      case "disconnected":
        void this.connect_node();
        break;
    }
  }

  /** A routing profile was applied: a running or starting connection restarts with the new options. */
  routing_changed(): void {
    if (this.status === "connected" || this.status === "connecting") void this.connect_node();
  }

  // ---- loss

  report_loss(): void {
    if (this.lossHandling || this.status !== "connected") return;
    // The core that ends while the user's disconnect stops it is no loss.
    if (this.disconnecting === this.attempt) return;
    void this.handle_connection_lost();
  }

  async handle_connection_lost(): Promise<void> {
    this.lossHandling = true;
    try {
      await this.lost(++this.attempt, this.d.language());
    } catch (e) {
      if (e !== SUPERSEDED) throw e;
    } finally {
      this.lossHandling = false;
    }
  }

  private async lost(mine: number, lang: Lang): Promise<void> {
    if (this.last?.mode === "tun") {
      await this.stop_all();
      this.check(mine);
      this.sessionStart = null;
      this.set_status("error");
      this.d.show_toast(this.msg("tunDropped", lang), "error", 5000);
      return;
    }
    if (this.setting("auto_reconnect")) {
      this.set_status("connecting");
      if (!this.d.env.online()) {
        await this.d.env.wait_online(ONLINE_WAIT_MS);
        this.check(mine);
      }
      await this.wait(RECONNECT_PAUSE_MS);
      this.check(mine);
      for (let k = 0; k < RECONNECT_TRIES; k++) {
        const node = this.last?.node ?? this.d.choice.current_server();
        if (!node) break;
        this.inUse = node;
        const listen = this.last?.listenAddr ?? this.listen_addr();
        try {
          await this.proxy_up(node, listen, mine);
          if (this.sessionStart === null) this.sessionStart = Date.now();
          this.set_status("connected");
          this.d.show_toast(this.msg("restored", lang), "info", 2600);
          return;
        } catch (e) {
          if (e === SUPERSEDED) throw e;
          this.check(mine);
          await this.wait(RECONNECT_STEP_MS * (k + 1));
          this.check(mine);
        }
      }
    }
    this.check(mine);
    if (this.setting("kill_switch")) {
      await this.send_quiet("stop_xray");
      this.check(mine);
      this.set_status("error");
      this.killSwitchBanner = true;
      this.changed();
      this.d.show_toast(this.msg("killSwitch", lang), "error", 6000);
      return;
    }
    await this.send_quiet("stop_xray");
    await this.send_quiet("clear_system_proxy");
    this.check(mine);
    this.sessionStart = null;
    this.set_status("disconnected");
    this.d.show_toast(this.msg("lost", lang), "error", 4000);
  }

  private start_watchdog(): void {
    this.stop_watchdog();
    const seen = this.attempt;
    let outstanding = false;
    const timer = setInterval(() => {
      if (outstanding) return;
      outstanding = true;
      this.d.invoke("tun_status").then(
        (up) => {
          outstanding = false;
          if (up === false && this.watchdogTimer === timer && this.attempt === seen) this.report_loss();
        },
        () => {
          outstanding = false;
        },
      );
    }, WATCHDOG_MS);
    this.watchdogTimer = timer;
  }

  private stop_watchdog(): void {
    if (this.watchdogTimer !== null) clearInterval(this.watchdogTimer);
    this.watchdogTimer = null;
  }

  // ---- the server in use

  /**
   * The server the window, the tray and the notifications name: while connected or connecting, the node the
   * running configuration was built from, whatever the list holds now (the list's record of it, with its
   * latency, while the list still holds it at its id); else the current server.
   */
  server(): Node | null {
    const used = this.using();
    if (used === null) return this.d.choice.current_server();
    return this.listed(used) ?? used;
  }

  /**
   * The server list's mark: the selected id, null for Auto. While connected or connecting, a selected row
   * that does not hold the server in use is not marked, nor Auto: undefined.
   */
  marked_id(): string | null | undefined {
    const id = this.d.choice.selected_id;
    const used = this.using();
    if (id === null || used === null) return id;
    return id === used.id && this.listed(used) !== null ? id : undefined;
  }

  private using(): Node | null {
    return this.status === "connected" || this.status === "connecting" ? this.inUse : null;
  }

  // The active list's node at the id of the node in use, where it is still that server.
  private listed(used: Node): Node | null {
    const node = this.d.subscriptions.active()?.nodes.find((n) => n.id === used.id);
    return node !== undefined && same_server(node, used) ? node : null;
  }

  // ---- tray and notifications

  /** Sends the tray its texts for the status, the server and the language as they stand. */
  push_tray_texts(): void {
    const server = this.server()?.name;
    this.tray = tray_texts(this.status, server, this.tray.speed, (k) => this.d.text(k));
    this.traySender.send(this.tray);
  }

  private notify_status_change(next: ConnectionStatus): void {
    const prev = this.prevStatus;
    this.prevStatus = next;
    if (this.d.env.focused()) return;
    const body = status_notice(prev, next, this.d.language(), this.server()?.name);
    if (body !== null) this.d.invoke("notify", { title: NOTIFY_TITLE, body }).catch(() => {});
  }

  // ---- start-up

  /** Runs once per page load, after the list is loaded and the load-time routing profile is applied. */
  async run_startup_actions(hooks: StartupHooks): Promise<void> {
    if (this.startupDone) return;
    this.startupDone = true;
    const active = () => this.d.subscriptions.active();
    if (this.setting("update_on_open")) {
      const sub = active();
      if (sub) {
        try {
          await hooks.refresh(sub.id);
        } catch {
          // the refresh shows its own failure
        }
      }
    }
    if (this.setting("ping_on_launch")) {
      const sub = active();
      if (sub) void hooks.latency_run(sub);
    }
    if (this.setting("connect_on_launch") && this.status === "disconnected") void this.connect_node();
  }
}
