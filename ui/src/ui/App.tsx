// The page's root: its state for the life of the page, the two-stage settings load, the storage of the
// subscription list, the look (themes, reduced effects), the frame and the shared pieces.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { tr, type TextKey } from "../core/texts";
import { apply_provider_theme, browserLiteProbe, lite_mode, resolve_provider_theme } from "../core/theme";
import { Channel, invoke, listen } from "../native/bridge";
import {
  appVersion,
  autostartIsEnabled,
  autostartSet,
  deepLinkCurrent,
  getDeviceHwid,
  getPlatform,
  listInstalledApps,
} from "../native/commands";
import { parseSubscriptions, SubscriptionPersistence } from "../state/persistence";
import {
  defaultStorage,
  DEFAULT_SETTINGS,
  readEarlySettings,
  readSettings,
  reset_settings,
  save_settings,
  type Settings,
  type Subscription,
} from "../state/settings";
import { show_toast, toaster } from "../state/toast";
import { type ProgressEvent, UpdateChecker, type UpdateState } from "../state/updates";
import { type ConnectionStatus, NarrowHeader, type Screen, Sidebar, TabBar } from "./Frame";
import { IconPlus } from "./icons";
import { AccountScreen, TopupDialog } from "./screens/AccountScreen";
import { AccountClient, type AccountState } from "../state/account";
import { cabinet_origin } from "../core/account";
import { openOutsideLink } from "../native/opener";
import { ImportForm } from "./ImportForm";
import { readText, writeText } from "../native/clipboard";
import { announcement_to_show, delete_subscription, mark_seen, rename_subscription } from "../core/sub_view";
import { copy_address, page_clipboard, paste_into_field, store_seen, switch_by_chip } from "../state/sub_screens";
import {
  AnnouncementDialog,
  DeleteDialog,
  RenameDialog,
  StoryStrip,
  StoryViewer,
  SubCard,
  SubscriptionsScreen,
} from "./SubScreens";
import { ServerPanel } from "./ServerPanel";
import { AutoRefresh, SubscriptionActions } from "../state/subscriptions";
import type { Subscription as ListEntry } from "../core/subscription";
import { ConnectionScreen } from "./screens/ConnectionScreen";
import { useConnection } from "./ConnectPanel";
import { connection_hooks, create_page_connection } from "../state/page_connection";
import { routing_profiles } from "../state/routing";
import { ServerChoice } from "../state/server_choice";
import { LatencyRunner } from "../state/latency";
import { handle_scheme_url, start_link_delivery, type SchemeDeps } from "../state/scheme";
import { with_latencies } from "../core/server_list";
import type { Node } from "../core/subscription";
import { type InstalledApp, SettingsScreen } from "./SettingsScreen";
import { Dialog, ToastHost } from "./shared";
import { TitleBar } from "./TitleBar";
import { UpdateBanner } from "./UpdateBanner";
import { Welcome } from "./Welcome";
import { SHELL_TEXTS, textLang } from "../core/texts";

const NARROW_BELOW = 900;
// Decided once when the page loads.
const LITE = lite_mode(browserLiteProbe());

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest('input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]');
}

export function App() {
  // First stage: what the first state needs.
  const [early] = useState(() => readEarlySettings());
  const [subs, setSubs] = useState<Subscription[]>(() => parseSubscriptions(early.subscriptionsText));
  const [activeSubId, setActiveSubId] = useState<string | null>(early.activeSubId);
  const [language, setLanguage] = useState(early.language);
  const [theme, setTheme] = useState(early.theme);
  const [sendHwid, setSendHwid] = useState(early.sendHwid);
  const [settings, setSettings] = useState<Settings>({ ...DEFAULT_SETTINGS, ping_type: early.pingType });
  const [settingsRead, setSettingsRead] = useState(false);
  const [platform, setPlatform] = useState("macos");
  const [version, setVersion] = useState("1.0.0");
  const [hwid, setHwid] = useState("");
  const [autostart, setAutostart] = useState(false);
  const [apps, setApps] = useState<InstalledApp[]>([]);
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW_BELOW);
  const [screen, setScreen] = useState<Screen>("dashboard");
  const [importOpen, setImportOpen] = useState(false);
  const [persistence] = useState(() => new SubscriptionPersistence(invoke, localStorage, subs));
  const [listLoaded, setListLoaded] = useState(persistence.loaded);
  const [updater] = useState(
    () =>
      new UpdateChecker({
        invoke,
        channel: (fn: (m: ProgressEvent) => void) => {
          const c = new Channel<ProgressEvent>();
          c.onmessage = fn;
          return c;
        },
        onInstallFailed: () => show_toast(tr(languageRef.current, "updateFailed"), "error"),
      }),
  );
  const [update, setUpdate] = useState<UpdateState>(updater.state);
  const languageRef = useRef(language);
  languageRef.current = language;
  const subsRef = useRef(subs);
  subsRef.current = subs;
  const activeRef = useRef(activeSubId);
  activeRef.current = activeSubId;
  const autoUpdateRef = useRef(settings.auto_update);
  autoUpdateRef.current = settings.auto_update;
  // The subscription screens' own state; only the seen stories are stored, and at once.
  const [importText, setImportText] = useState("");
  const [renameTarget, setRenameTarget] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const [deleteTarget, setDeleteTarget] = useState<string | null>(null);
  const [dismissedAnnouncement, setDismissedAnnouncement] = useState<string | null>(null);
  const [openStory, setOpenStory] = useState<number | null>(null);
  const [storiesSeen, setStoriesSeen] = useState<string[]>(early.storiesSeen);
  const storiesSeenRef = useRef(storiesSeen);
  const [clipboard] = useState(() => page_clipboard({ read: readText, write: writeText }));
  const [busy, setBusy] = useState(false);
  const [pinging, setPinging] = useState(false);
  const [search, setSearch] = useState("");
  const latencyRef = useRef<LatencyRunner | null>(null);
  // Imports and refreshes read and change the list as it is at that moment, so the refs move with them.
  const [subActions] = useState(
    () =>
      new SubscriptionActions({
        invoke,
        host: {
          list: () => subsRef.current as ListEntry[],
          setList: (list) => setSubs((subsRef.current = list)),
          activeId: () => activeRef.current,
          setActive: (id) => setActiveSubId((activeRef.current = id)),
          setBusy,
        },
        toast: { show: show_toast, close: () => toaster.close() },
        sendHwid: () => localStorage.getItem("send_hwid") !== "false",
        customUa: () => localStorage.getItem("custom_ua") ?? "",
        onImported: () => {
          setImportOpen(false);
          setImportText("");
        },
        measure: (id, nodes) => {
          const sub = subsRef.current.find((s) => s.id === id);
          if (sub) void latencyRef.current?.ping_all(sub as ListEntry, nodes);
        },
      }),
  );
  const [autoRefresh] = useState(
    () =>
      new AutoRefresh({
        autoUpdate: () => autoUpdateRef.current,
        active: () => (subsRef.current as ListEntry[]).find((s) => s.id === activeRef.current),
        refresh: (id) => void subActions.refresh_subscription(id),
      }),
  );

  const t = (key: TextKey) => tr(language, key);
  const active = subs.find((s) => s.id === activeSubId) ?? null;
  const activeSubRef = useRef(active);
  activeSubRef.current = active;

  // The connection controller, the server choice and the latency runner live as long as the page.
  const [choice] = useState(() => new ServerChoice(() => activeSubRef.current as ListEntry | null));
  // The account panel of the active subscription; its state lives in page memory only.
  const [account] = useState(
    () =>
      new AccountClient({
        invoke,
        toast: show_toast,
        text: (key) => tr(languageRef.current, key),
        refreshSubscription: (id) => void subActions.refresh_subscription(id),
        openLink: (url) => openOutsideLink(url),
      }),
  );
  const [accountState, setAccountState] = useState<AccountState>(account.state);
  useEffect(() => account.subscribe(setAccountState), []);
  useEffect(
    () => account.sync(active ? { id: active.id, url: active.url, cabinetUrl: active.cabinetUrl } : null),
    [active?.id, active?.url, active?.cabinetUrl],
  );
  const hasPanel = useMemo(() => cabinet_origin(active?.cabinetUrl) !== null, [active?.cabinetUrl]);
  const onCabinet = screen === "cabinet" && hasPanel;
  // The account screen goes when the panel does; the payment list loads when it is shown and on a new token.
  useEffect(() => {
    if (screen === "cabinet" && !hasPanel) setScreen("dashboard");
  }, [screen, hasPanel]);
  useEffect(() => {
    if (onCabinet) void account.load_payments();
  }, [onCabinet, accountState.token]);

  const [conn] = useState(() =>
    create_page_connection({
      choice,
      language: () => textLang(languageRef.current),
      subscriptions: {
        active: () => activeSubRef.current as ListEntry | null,
        any: () => subsRef.current.length > 0,
        write: (id, fields) =>
          setSubs((subsRef.current = subsRef.current.map((s) => (s.id === id ? ({ ...s, ...fields } as Subscription) : s)))),
        import_subscription: (url, hwid) => connection_hooks.import_subscription(url, hwid),
      },
    }),
  );
  useConnection(conn);
  const [, bumpChoice] = useState(0);
  useEffect(() => choice.subscribe(() => bumpChoice((n) => n + 1)), []);
  const [latency] = useState(() => {
    const runner = new LatencyRunner({
      invoke: (cmd, args) => invoke(cmd, args),
      storage: defaultStorage(),
      status: () => conn.status,
      visible: () => document.visibilityState !== "hidden",
      active: () => activeSubRef.current as ListEntry | null,
      // Latencies never reach storage: the list's persistence skips a change that touches only them.
      record: (id, results) => {
        const list = subsRef.current;
        const next = list.map((s) => {
          if (s.id !== id) return s;
          const nodes = with_latencies(s.nodes as Node[], results) as Node[];
          return nodes === (s.nodes as Node[]) ? s : ({ ...s, nodes } as unknown as Subscription);
        });
        if (next.some((s, i) => s !== list[i])) setSubs((subsRef.current = next));
      },
      setRunning: setPinging,
      choice,
      connect_node: (node) => conn.connect_node(node),
    });
    latencyRef.current = runner;
    connection_hooks.latency_run = (sub) => runner.ping_all(sub);
    return runner;
  });
  const [schemeDeps] = useState<SchemeDeps>(() => ({
    status: () => conn.status,
    active: () => activeSubRef.current as ListEntry | null,
    any: () => subsRef.current.length > 0,
    select: (id) => choice.select(id),
    connect_node: (node) => conn.connect_node(node),
    cancel_connection: () => conn.cancel_connection(),
    disconnect_all: () => conn.disconnect_all(),
    toggle_connection: () => conn.toggle_connection(),
    import_and_activate: (text) => subActions.import_and_activate(text),
    add_routing_from_link: (text) => routing_profiles.add_routing_from_link(text),
    routing_off: () => routing_profiles.routing_off(),
  }));
  const status: ConnectionStatus = conn.status;
  const providerTheme = useMemo(() => resolve_provider_theme(active?.theme ?? null), [active?.theme]);

  // Second stage, once the page has been drawn: the other keys and the native side's answers.
  useEffect(() => {
    setSettings(readSettings());
    setSettingsRead(true);
    const param = new URLSearchParams(location.search).get("platform");
    const platformAsked: Promise<string> = param
      ? Promise.resolve(param)
      : getPlatform().then(
          (p) => p,
          () => "browser",
        );
    platformAsked.then(setPlatform);
    getDeviceHwid().then(setHwid, () => {});
    const versionAsked = appVersion().then(
      (v) => (setVersion(v), v),
      () => "1.0.0",
    );
    // One line for the program's own checks: both asks went through the bridge.
    Promise.all([platformAsked, versionAsked]).then(([p, v]) => console.info(`qv: ready platform=${p} version=${v}`));
    autostartIsEnabled().then((on) => setAutostart(on === true), () => {});

    const onResize = () => setNarrow(window.innerWidth < NARROW_BELOW);
    window.addEventListener("resize", onResize);
    const onContextMenu = (e: MouseEvent) => {
      if (!isEditable(e.target)) e.preventDefault();
    };
    document.addEventListener("contextmenu", onContextMenu);

    persistence.start(
      () => subsRef.current,
      {
        onList: (list) => setSubs(list),
        onActive: (id) => setActiveSubId(id),
        onLoaded: () => setListLoaded(true),
      },
      {
        subscribe: (fn) => {
          document.addEventListener("visibilitychange", fn);
          return () => document.removeEventListener("visibilitychange", fn);
        },
        visible: () => document.visibilityState === "visible",
      },
    );
    const offUpdate = updater.subscribe(setUpdate);
    // quorvatide:// links: the start-up link and the link event. The tray's connect item reaches the
    // controller through its own listener; both are noted in the console.
    const unlistens: Array<Promise<(() => Promise<void>) | null>> = [];
    start_link_delivery({
      listen: (event, fn) => unlistens.push(listen<unknown>(event, (e) => fn(e.payload)).catch(() => null)),
      get_current: () => deepLinkCurrent(),
      status: () => conn.status,
      handle: (link, s) => {
        console.info(`qv: deep link ${link}`);
        handle_scheme_url(link, schemeDeps, s);
      },
    });
    unlistens.push(listen<null>("tray://toggle", () => console.info("qv: tray toggle")).catch(() => null));
    unlistens.push(persistence.writeBeforeExit(listen).catch(() => null));
    const onVisibility = () => console.info(`qv: visibility ${document.visibilityState}`);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("resize", onResize);
      document.removeEventListener("contextmenu", onContextMenu);
      persistence.dispose();
      offUpdate();
      updater.stop();
      for (const u of unlistens) u.then((f) => f?.()).catch(() => {});
    };
  }, []);

  // Latency runs: when the active subscription changes (and at start), and when its node ids change.
  useEffect(() => {
    if (active) void latency.ping_all(active as ListEntry);
  }, [active?.id]);
  useEffect(() => latency.nodes_changed(active as ListEntry | null), [active?.nodes]);

  // The auto-refresh timer follows the setting, the active subscription and its interval.
  useEffect(() => autoRefresh.sync(), [settings.auto_update, active?.id, active?.updateInterval]);
  useEffect(() => () => autoRefresh.dispose(), []);

  // Update checks: from the first draw, afresh whenever the platform changes.
  useEffect(() => {
    updater.schedule(platform);
  }, [platform]);

  // The active subscription's own routing profile: at load, on a switch, and when a refresh changes its text.
  useEffect(() => {
    routing_profiles.attach({
      language: () => languageRef.current,
      on_settings: (values) => setSettings((s) => ({ ...s, ...values })),
    });
    routing_profiles.apply_subscription_routing(active);
  }, [active?.id, active?.routing]);

  // save_settings: only once the second stage has read the stored values.
  useEffect(() => {
    if (settingsRead) save_settings(settings);
  }, [settings, settingsRead]);

  // persist_subscriptions
  useEffect(() => {
    persistence.persist(subs, activeSubId, { language, theme, sendHwid });
  }, [subs, activeSubId, language, theme, sendHwid, listLoaded]);

  // The look: root classes, body attributes, the provider's theme.
  useEffect(() => {
    const root = document.documentElement.classList;
    root.toggle("light", theme === "light" && !providerTheme);
    root.toggle("lite", LITE);
    root.toggle("pro", platform === "windows");
  }, [theme, providerTheme, platform]);
  useEffect(() => conn.attach(), []);
  useEffect(() => conn.push_tray_texts(), [language, active]);
  // Start-up actions, once the list is loaded and the stored switches are read, after the active
  // subscription's own routing profile.
  const hasSubs = subs.length > 0;
  useEffect(() => {
    if (!listLoaded || !settingsRead || !hasSubs) return;
    routing_profiles.apply_subscription_routing(activeSubRef.current);
    void conn.run_startup_actions({ ...connection_hooks, refresh: (id) => subActions.refresh_subscription(id) });
  }, [listLoaded, settingsRead, hasSubs]);
  useEffect(() => {
    apply_provider_theme(providerTheme, document.documentElement.style, document.body);
  }, [providerTheme]);

  // The welcome screen takes over while the list is empty; the first import then opens on the connection screen.
  useEffect(() => {
    if (subs.length === 0) {
      setScreen("dashboard");
      setOpenStory(null);
      setRenameTarget(null);
      setDeleteTarget(null);
    }
  }, [subs.length === 0]);

  const [selectNode] = useState(() => (node: Node | null) => latency.select_node(node));
  const set = <K extends keyof Settings>(key: K, value: Settings[K]) => setSettings((s) => ({ ...s, [key]: value }));
  const flipTheme = () => setTheme((th) => (th === "light" ? "dark" : "light"));
  const flipLanguage = () => setLanguage((l) => (textLang(l) === "en" ? "ru" : "en"));
  const onAutostart = (on: boolean) =>
    autostartSet(on).then(
      () => setAutostart(on),
      () => show_toast(SHELL_TEXTS.autostartFailed[textLang(languageRef.current)], "error"),
    );
  const askApps = () =>
    listInstalledApps().then(
      (list) => Array.isArray(list) && setApps(list),
      () => {},
    );
  const reset = () => {
    setSettings((s) => reset_settings(s));
    setSendHwid(true);
    show_toast(t("resetDone"), "info");
  };

  const importForm = (
    <ImportForm
      t={t}
      text={importText}
      busy={busy}
      onText={setImportText}
      onImport={(text) => void subActions.import_and_activate(text)}
      onPaste={() =>
        void paste_into_field({
          ...clipboard,
          setText: setImportText,
          toast: show_toast,
          emptyText: () => tr(languageRef.current, "clipboardEmpty"),
        })
      }
    />
  );
  const importDialog = (
    <Dialog open={importOpen} onClose={() => setImportOpen(false)} icon={<IconPlus />} title={t("importTitle")} subtitle={t("importSub")}>
      {importForm}
    </Dialog>
  );

  // Worked out once per change of the node list (a latency batch is one), not on every draw.
  const bestNode = useMemo(() => choice.best_node(), [active?.nodes, choice.last_node_key, active?.id]);

  if (subs.length === 0) {
    return (
      <>
        <Welcome t={t} language={language} theme={theme} onTheme={flipTheme} onLanguage={flipLanguage} form={importForm} />
        <ToastHost />
      </>
    );
  }

  const pick = (id: string) => {
    setActiveSubId(id);
    setScreen("dashboard");
  };
  const activeNodes = (active?.nodes ?? []) as Node[];
  const activeEntry = active as ListEntry | null;
  const panelProps =
    activeNodes.length === 0
      ? null
      : {
          nodes: activeNodes,
          selectedId: choice.selected_id,
          autoAllowed: choice.auto_allowed(),
          best: bestNode,
          busy: busy || pinging,
          sort: settings.server_sort,
          onSort: (order: typeof settings.server_sort) => set("server_sort", order),
          search,
          onSearch: setSearch,
          onSelect: selectNode,
          onRefresh: () => void latency.ping_all(),
        };
  const stories = activeEntry?.stories ?? [];
  const markSeen = (preview: string) => {
    const next = mark_seen(storiesSeenRef.current, preview);
    storiesSeenRef.current = next;
    setStoriesSeen(next);
    store_seen(localStorage, next);
  };
  const card = activeEntry && (
    <SubCard
      t={t}
      lang={textLang(language)}
      sub={activeEntry}
      busy={busy}
      pinging={pinging}
      onRefresh={() => void subActions.refresh_subscription(activeEntry.id)}
      onMeasure={() => void latency.ping_all()}
      onList={() => setScreen("profiles")}
    />
  );
  const chipSwitch = (id: string) =>
    void switch_by_chip(
      {
        status: () => conn.status,
        disconnect_all: () => conn.disconnect_all(),
        setActive: (next) => setActiveSubId((activeRef.current = next)),
        clearChoice: () => choice.clear(),
        clearSearch: () => setSearch(""),
        refresh: (next) => subActions.refresh_subscription(next),
      },
      id,
    );
  const subscriptionsScreen = (
    <SubscriptionsScreen
      t={t}
      lang={textLang(language)}
      subs={subs as ListEntry[]}
      active={activeEntry}
      busy={busy}
      onChip={chipSwitch}
      onAdd={() => setImportOpen(true)}
      onRefresh={() => activeEntry && void subActions.refresh_subscription(activeEntry.id)}
      onRename={() => {
        if (!activeEntry) return;
        setRenameText(activeEntry.customTitle || activeEntry.profileTitle || "");
        setRenameTarget(activeEntry.id);
      }}
      onCopy={() =>
        activeEntry &&
        void copy_address({ ...clipboard, toast: show_toast, copiedText: () => tr(languageRef.current, "copied") }, activeEntry.url)
      }
      onDelete={() => activeEntry && setDeleteTarget(activeEntry.id)}
      servers={
        panelProps && (
          <ServerPanel
            t={t}
            {...panelProps}
            showSearch={true}
            onSelect={(node) => {
              selectNode(node);
              setScreen("dashboard");
            }}
          />
        )
      }
    />
  );
  const connectionScreen = (
    <ConnectionScreen
      t={t}
      c={conn}
      lang={textLang(language)}
      narrow={narrow}
      server={conn.status === "connected" ? choice.current_server() : null}
      panel={panelProps}
      card={card}
      stories={stories.length > 0 && <StoryStrip stories={stories} seen={storiesSeen} onOpen={setOpenStory} />}
    />
  );
  const body = (
    <main class="main" data-testid="main">
      <UpdateBanner t={t} state={update} onInstall={() => void updater.install()} onDismiss={() => updater.dismiss()} />
      {screen === "dashboard" && connectionScreen}
      {screen === "profiles" && subscriptionsScreen}
      {screen === "cabinet" &&
        (onCabinet ? (
          <AccountScreen t={t} lang={textLang(language)} s={accountState} client={account} />
        ) : (
          connectionScreen
        ))}
      {screen === "settings" && (
        <SettingsScreen
          t={t}
          language={language}
          theme={theme}
          sendHwid={sendHwid}
          settings={settings}
          active={active}
          providerThemed={providerTheme !== null}
          autostart={autostart}
          hwid={hwid}
          version={version}
          apps={apps}
          onSetting={set}
          onLanguage={setLanguage}
          onTheme={setTheme}
          onSendHwid={setSendHwid}
          onAutostart={onAutostart}
          onAskApps={askApps}
          onReset={reset}
        />
      )}
    </main>
  );

  return (
    <div class={narrow ? "frame narrow" : "frame wide"}>
      {narrow ? (
        <>
          <NarrowHeader t={t} active={active} status={status} />
          {body}
          <TabBar t={t} screen={screen} hasCabinet={hasPanel} onScreen={setScreen} />
        </>
      ) : (
        <>
          <TitleBar language={language} />
          <div class="frame-body">
            <Sidebar
              t={t}
              subs={subs}
              active={active}
              screen={screen}
              status={status}
              hasCabinet={hasPanel}
              onScreen={setScreen}
              onPick={pick}
              onAdd={() => setImportOpen(true)}
            />
            {body}
          </div>
        </>
      )}
      {importDialog}
      <RenameDialog
        t={t}
        open={renameTarget !== null}
        text={renameText}
        onText={setRenameText}
        onClose={() => setRenameTarget(null)}
        onSave={() => {
          if (renameTarget !== null)
            setSubs((subsRef.current = rename_subscription(subsRef.current as ListEntry[], renameTarget, renameText) as Subscription[]));
          setRenameTarget(null);
        }}
      />
      <DeleteDialog
        t={t}
        open={deleteTarget !== null}
        onClose={() => setDeleteTarget(null)}
        onConfirm={() => {
          if (deleteTarget !== null) {
            const after = delete_subscription(subsRef.current as ListEntry[], activeRef.current, deleteTarget);
            setSubs((subsRef.current = after.list as Subscription[]));
            setActiveSubId((activeRef.current = after.activeId));
            if (after.clearChoice) choice.clear();
          }
          setDeleteTarget(null);
        }}
      />
      <AnnouncementDialog
        t={t}
        text={announcement_to_show(activeEntry, dismissedAnnouncement)}
        image={activeEntry?.announcementImage}
        onDismiss={() => setDismissedAnnouncement(activeEntry?.announcement ?? null)}
      />
      {openStory !== null && stories.length > 0 && (
        <StoryViewer stories={stories} start={openStory} onSeen={markSeen} onClose={() => setOpenStory(null)} />
      )}
      <TopupDialog t={t} s={accountState} client={account} />
      <ToastHost />
    </div>
  );
}
