// The page's state for its whole life, built once outside the component tree: the subscription list, the
// settings and the page's look, the controllers that act on them, and the reactions that tie them together
// (what the page does when the active subscription, its nodes, a setting or the language changes). Screens
// read it through one context and re-render on its holders' `subscribe`; nothing here reaches a component.
import { cabinet_origin } from "../core/account";
import type { Invoke, InvokeText } from "../native/commands";
import type { Subscription } from "../core/subscription";
import type { Node } from "../core/node";
import { with_latencies } from "../core/server_list";
import { read_active_id, read_stored_list } from "../core/stored_list";
import { delete_subscription, rename_subscription, type ClipboardDeps } from "../core/sub_view";
import { AccountClient } from "./account";
import { ConnectionController, type PageEnv } from "./connection";
import { Value } from "./holder";
import { LatencyRunner, next_frame } from "./latency";
import { ImportBox, StoriesSeen } from "./page_view";
import { readStoredSubscriptions, SubscriptionPersistence, type StoreArgsRoad } from "./persistence";
import { Prefs } from "./prefs";
import { RoutingProfiles } from "./routing";
import { handle_scheme_url, link_for_log, start_link_delivery, type SchemeDeps } from "./scheme";
import { ServerChoice } from "./server_choice";
import { readEarlySettings, readSetting, SettingsHolder, type KeyValue } from "./settings";
import { ShellInfo } from "./shell_info";
import { copy_address, paste_into_field, switch_by_chip } from "./sub_screens";
import { AutoRefresh, import_subscription, SubscriptionActions, SubscriptionStore } from "./subscriptions";
import { Toaster, type ToastKind } from "./toast";
import { type ProgressChannel, type ProgressEvent, UpdateChecker } from "./updates";

/** What the app state needs from the page around it; the browser's is `browser_app_env()`. */
export interface AppEnv {
  invoke: Invoke;
  /** A call whose answer comes as its JSON text (the download, read in a worker). */
  invokeText: InvokeText;
  /** The list's store write with its arguments' text made off the page; without it, made on the page. */
  storeArgs?: StoreArgsRoad;
  /** Listens to a native event; rejects when the shell refuses. Resolves with the unlisten. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => unknown>;
  /** A progress channel whose messages reach `onMessage`. */
  channel(onMessage: (m: ProgressEvent) => void): ProgressChannel;
  storage: KeyValue;
  page: PageEnv;
  /** The page address's "platform" parameter. */
  platformParam: string | null;
  clipboard: ClipboardDeps;
  openLink(url: string): Promise<boolean>;
  toaster: Toaster;
  /**
   * Runs `fn` in a task of its own, after the one running now; in the page, once its next frame is drawn.
   * Without it, at a timer's next turn.
   */
  task?(fn: () => void): void;
}

/** The page's state; `start` runs the second stage of the start-up, `dispose` ends it all. */
export type AppState = ReturnType<typeof create_app_state>;

// A reaction runs once at the first flush and then whenever the key it reads changes.
type Reaction = { key: () => readonly unknown[]; run: () => void; last?: readonly unknown[] };

const same = (a: readonly unknown[], b: readonly unknown[]) =>
  a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

export function create_app_state(env: AppEnv) {
  const { invoke, storage, toaster } = env;
  const early = readEarlySettings(storage);
  const stored = readStoredSubscriptions(early.subscriptionsText, "local storage") ?? read_stored_list(null);
  // Without a local list the stored id waits for the store's copy of the list, which may hold its entry.
  const activeId = stored.list.length > 0 ? read_active_id(stored.list, early.activeSubId) : early.activeSubId;
  const subs = new SubscriptionStore(stored.list, activeId);
  const prefs = new Prefs(early);
  const settings = new SettingsHolder(storage, early.pingType);
  const pinging = new Value(false);
  const search = new Value("");
  const importBox = new ImportBox();
  const stories = new StoriesSeen(storage, early.storiesSeen);
  // The announcement text the user dismissed last; it shows again when the provider changes it.
  const dismissedAnnouncement = new Value<string | null>(null);
  const toast = (text: string, kind: ToastKind, ms?: number) => toaster.show(text, kind, ms);
  const active = (): Subscription | null => subs.activeSubscription() ?? null;

  const shell = new ShellInfo({ invoke, platformParam: env.platformParam, language: () => prefs.language, toast });
  const routing = new RoutingProfiles({
    storage: () => storage,
    language: () => prefs.language,
    show_toast: toast,
    on_settings: (values) => settings.took(values),
  });
  const choice = new ServerChoice(active, storage);
  // Downloads read `send_hwid` and `custom_ua` as they are at that moment (the switch's value is stored
  // with the list, a moment after it changes).
  const actions: SubscriptionActions = new SubscriptionActions({
    invoke,
    invokeText: env.invokeText,
    host: subs,
    toast: { show: toast, close: () => toaster.close() },
    sendHwid: () => prefs.sendHwid,
    customUa: () => readSetting("custom_ua", storage),
    onImported: () => importBox.done(),
    measure: (id, nodes) => {
      const sub = subs.list().find((s) => s.id === id);
      if (sub) void latency.ping_all(sub, nodes);
    },
  });
  const refresh = (id: string) => actions.refresh_subscription(id);
  const autoRefresh = new AutoRefresh({
    autoUpdate: () => settings.values.auto_update,
    active: () => subs.activeSubscription(),
    refresh: (id) => void refresh(id),
  });
  const account = new AccountClient({
    invoke,
    toast,
    text: prefs.t,
    refreshSubscription: (id) => void refresh(id),
    openLink: env.openLink,
  });
  const unlistens: Array<Promise<(() => unknown) | null>> = [];
  const conn = new ConnectionController({
    invoke,
    listen: (event, handler) =>
      unlistens.push(
        env
          .listen(event, () => handler())
          .catch((e) => {
            console.warn(`qv: cannot listen to ${event}`, e);
            return null;
          }),
      ),
    storage,
    choice,
    subscriptions: {
      active,
      any: () => subs.list().length > 0,
      write: (id, fields) => subs.setList(subs.list().map((s) => (s.id === id ? { ...s, ...fields } : s))),
      // A node stored by an older version is read again with the default User-Agent.
      import_subscription: (url, sendHwid) => import_subscription(invoke, url, sendHwid),
    },
    routing,
    language: () => prefs.lang,
    text: prefs.t,
    show_toast: toast,
    clear_toast: () => toaster.close(),
    env: env.page,
  });
  // The tray follows the selection and the current server as well as the status.
  choice.subscribe(() => conn.push_tray_texts());
  const latency = new LatencyRunner({
    invoke,
    storage,
    status: () => conn.status,
    visible: () => env.page.visible(),
    active,
    // Latencies never reach storage: the list's saving skips a change that touches only them.
    record: (id, results) => {
      const list = subs.list();
      const next = list.map((s) => {
        if (s.id !== id) return s;
        const nodes = with_latencies(s.nodes, results) as Node[];
        return nodes === s.nodes ? s : { ...s, nodes };
      });
      if (next.some((s, i) => s !== list[i])) subs.setList(next);
    },
    frame: next_frame,
    // A run is also the page's one busy state, which an import or a refresh shares: whichever ends first
    // clears it.
    setRunning: (on) => {
      pinging.set(on);
      subs.setBusy(on);
    },
    choice,
    connect_node: (node) => conn.connect_node(node),
  });
  const persistence = new SubscriptionPersistence(invoke, storage, subs.list(), stored.dropped, env.storeArgs);
  // The list is saved in a task of its own after a change, so that serialising and writing a long list does
  // not hold up the change's first draw; changes made meanwhile are saved together.
  const task = env.task ?? ((fn: () => void) => void setTimeout(fn, 0));
  let saveQueued = false;
  const save = () => {
    if (!saveQueued || gone) return;
    saveQueued = false;
    persistence.persist(subs.list(), subs.activeId(), {
      language: prefs.language,
      theme: prefs.theme,
      sendHwid: prefs.sendHwid,
    });
  };
  const listLoaded = new Value(persistence.loaded);
  // Whether the page started with a list (local storage's, or the store's read back at load): the start-up
  // actions are for that list, never for a page that started empty and then imported one.
  let startedWithList = subs.list().length > 0;
  const updater = new UpdateChecker({
    invoke,
    channel: env.channel,
    onInstallFailed: () => toast(prefs.t("updateFailed"), "error"),
  });
  const scheme: SchemeDeps = {
    status: () => conn.status,
    active,
    any: () => subs.list().length > 0,
    select: (id) => choice.select(id),
    connect_node: (node) => conn.connect_node(node),
    cancel_connection: () => conn.cancel_connection(),
    disconnect_all: () => conn.disconnect_all(),
    toggle_connection: () => conn.toggle_connection(),
    import_and_activate: (text) => actions.import_and_activate(text),
    add_routing_from_link: (text) => routing.add_routing_from_link(text),
    routing_off: () => routing.routing_off(),
  };

  // ---- reactions, in the order they run after a change
  const reactions: Reaction[] = [
    // The account panel follows the active subscription.
    {
      key: () => [active()?.id, active()?.url, active()?.cabinetUrl],
      run: () => {
        const a = active();
        account.sync(a ? { id: a.id, url: a.url, cabinetUrl: a.cabinetUrl } : null);
      },
    },
    // Latency runs: at start and when the active subscription changes, and when its node ids change.
    {
      key: () => [active()?.id],
      run: () => {
        const a = active();
        if (a) void latency.ping_all(a);
      },
    },
    { key: () => [active()?.nodes], run: () => latency.nodes_changed(active()) },
    // The auto-refresh timer follows the setting, the active subscription and its interval.
    {
      key: () => [settings.values.auto_update, active()?.id, active()?.updateInterval],
      run: () => autoRefresh.sync(),
    },
    // Update checks: afresh whenever the platform changes.
    { key: () => [shell.platform], run: () => updater.schedule(shell.platform) },
    // The active subscription's own routing profile: at load, on a switch, and when a refresh changes its text.
    { key: () => [active()?.id, active()?.routing], run: () => routing.apply_subscription_routing(active()) },
    {
      key: () => [subs.list(), subs.activeId(), prefs.language, prefs.theme, prefs.sendHwid, listLoaded.value],
      run: () => {
        if (saveQueued) return;
        saveQueued = true;
        task(save);
      },
    },
    { key: () => [prefs.language, active()], run: () => conn.push_tray_texts() },
    // Start-up actions, once the list is loaded and the stored switches are read, after the active
    // subscription's own routing profile.
    {
      key: () => [listLoaded.value, settings.read, subs.list().length > 0],
      run: () => {
        if (!listLoaded.value || !settings.read || !startedWithList || subs.list().length === 0) return;
        routing.apply_subscription_routing(active());
        void conn.run_startup_actions({ refresh, latency_run: (sub) => latency.ping_all(sub) });
      },
    },
  ];

  let started = false;
  let gone = false;
  let queued = false;
  // Changes made together (a list and its active id) are seen together: the reactions run once, a
  // microtask later, as the effects of a drawn page would.
  const flush = () => {
    queued = false;
    if (gone) return;
    for (const r of reactions) {
      const key = r.key();
      if (r.last && same(r.last, key)) continue;
      r.last = key;
      r.run();
    }
  };
  const schedule = () => {
    if (!started || queued) return;
    queued = true;
    queueMicrotask(flush);
  };
  const offs = [subs, prefs, settings, shell, listLoaded].map((h) => h.subscribe(schedule));

  /** The second stage of the start-up, once the page has been drawn. */
  function start(): void {
    if (started) return;
    started = true;
    settings.load();
    shell.load();
    persistence.start(
      () => subs.list(),
      {
        onList: (list) => {
          startedWithList = true;
          subs.setList(list);
        },
        onActive: (id) => subs.setActive(id),
        onLoaded: () => listLoaded.set(true),
      },
      { subscribe: (fn) => env.page.on_visibility(fn) ?? (() => {}), visible: () => env.page.visible() },
    );
    // quorvatide:// links: the start-up link and the link event. The tray's connect item reaches the
    // controller through its own listener; both are noted in the console.
    start_link_delivery({
      listen: (event, fn) => unlistens.push(env.listen(event, fn).catch(() => null)),
      get_current: () => invoke("plugin:deep-link|get_current"),
      status: () => conn.status,
      handle: (link, status) => {
        console.info(`qv: deep link ${link_for_log(link)}`);
        return handle_scheme_url(link, scheme, status);
      },
      after_frame: task,
      skipped: (count) => console.info(`qv: deep links: ${count} repeat(s) left out`),
    });
    unlistens.push(env.listen("tray://toggle", () => console.info("qv: tray toggle")).catch(() => null));
    // A save still queued goes first, so that the store gets the list as it is.
    unlistens.push(
      persistence
        .writeBeforeExit((event, fn) =>
          env.listen(event, () => {
            save();
            fn();
          }),
        )
        .catch(() => null),
    );
    offs.push(
      env.page.on_visibility(() => console.info(`qv: visibility ${env.page.visible() ? "visible" : "hidden"}`)) ??
        (() => {}),
    );
    conn.attach();
    flush();
  }

  function dispose(): void {
    gone = true;
    for (const off of offs) off();
    persistence.dispose();
    updater.stop();
    autoRefresh.dispose();
    for (const u of unlistens) u.then((f) => f?.()).catch(() => {});
  }

  return {
    env,
    subs,
    prefs,
    settings,
    shell,
    toaster,
    choice,
    conn,
    latency,
    pinging,
    actions,
    account,
    updater,
    routing,
    persistence,
    listLoaded,
    search,
    importBox,
    stories,
    dismissedAnnouncement,
    start,
    dispose,

    /** The active subscription, or none. */
    active,

    /** Whether the active subscription has an account panel (the account screen shows only then). */
    has_panel(): boolean {
      return cabinet_origin(active()?.cabinetUrl) !== null;
    },

    /** The side bar's switch: the chosen server stays as it is. */
    pick(id: string): void {
      subs.setActive(id);
    },

    /** A chip of another subscription on the subscriptions screen. */
    switch_by_chip(id: string): Promise<void> {
      return switch_by_chip(
        {
          status: () => conn.status,
          disconnect_all: () => conn.disconnect_all(),
          setActive: (next) => subs.setActive(next),
          clearChoice: () => choice.clear(),
          clearSearch: () => search.set(""),
          refresh,
        },
        id,
      );
    },

    rename(id: string, text: string): void {
      subs.setList(rename_subscription(subs.list(), id, text));
    },

    remove(id: string): void {
      const after = delete_subscription(subs.list(), subs.activeId(), id);
      subs.setList(after.list);
      subs.setActive(after.activeId);
      if (after.clearChoice) choice.clear();
    },

    /** A row or Auto of the server list. */
    select_node(node: Node | null): void {
      latency.select_node(node);
    },

    import(text: string): Promise<void> {
      return actions.import_and_activate(text);
    },

    paste_import(): Promise<void> {
      return paste_into_field({
        ...env.clipboard,
        setText: (text) => importBox.setText(text),
        toast,
        emptyText: () => prefs.t("clipboardEmpty"),
      });
    },

    copy_address(url: string): Promise<void> {
      return copy_address(
        { ...env.clipboard, toast, copiedText: () => prefs.t("copied"), lang: () => prefs.lang },
        url,
      );
    },

    reset_settings(): void {
      settings.reset();
      prefs.setSendHwid(true);
      toast(prefs.t("resetDone"), "info");
    },
  };
}
