// The page's root: its state for the life of the page, the two-stage settings load, the storage of the
// subscription list, the look (themes, reduced effects), the frame and the shared pieces.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { tr, type TextKey } from "../core/texts";
import { apply_provider_theme, browserLiteProbe, lite_mode, resolve_provider_theme } from "../core/theme";
import { Channel, invoke, listen } from "../native/bridge";
import { appVersion, autostartIsEnabled, autostartSet, getDeviceHwid, getPlatform, listInstalledApps } from "../native/commands";
import { parseSubscriptions, SubscriptionPersistence } from "../state/persistence";
import {
  DEFAULT_SETTINGS,
  readEarlySettings,
  readSettings,
  reset_settings,
  save_settings,
  type Settings,
  type Subscription,
} from "../state/settings";
import { show_toast } from "../state/toast";
import { type ProgressEvent, UpdateChecker, type UpdateState } from "../state/updates";
import { type ConnectionStatus, NarrowHeader, type Screen, Sidebar, TabBar } from "./Frame";
import { IconPlus } from "./icons";
import { CabinetScreen, DashboardScreen, ImportForm, ProfilesScreen } from "./screens/Placeholders";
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
  const [status] = useState<ConnectionStatus>("disconnected");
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

  const t = (key: TextKey) => tr(language, key);
  const active = subs.find((s) => s.id === activeSubId) ?? null;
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
    // URL-scheme links and the tray's connect item reach the page here; the link actions and the
    // connection controller take them from there.
    const unlisten = [
      listen<string[]>("deep-link://new-url", (e) => console.info(`qv: deep link ${e.payload?.[0] ?? ""}`)),
      listen<null>("tray://toggle", () => console.info("qv: tray toggle")),
    ].map((p) => p.catch(() => null));
    const onVisibility = () => console.info(`qv: visibility ${document.visibilityState}`);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("resize", onResize);
      document.removeEventListener("contextmenu", onContextMenu);
      persistence.dispose();
      offUpdate();
      updater.stop();
      for (const u of unlisten) u.then((f) => f?.()).catch(() => {});
    };
  }, []);

  // Update checks: from the first draw, afresh whenever the platform changes.
  useEffect(() => {
    updater.schedule(platform);
  }, [platform]);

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
  useEffect(() => {
    document.body.setAttribute("data-status", status);
  }, [status]);
  useEffect(() => {
    apply_provider_theme(providerTheme, document.documentElement.style, document.body);
  }, [providerTheme]);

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

  const importDialog = (
    <Dialog open={importOpen} onClose={() => setImportOpen(false)} icon={<IconPlus />} title={t("importTitle")} subtitle={t("importSub")}>
      <ImportForm t={t} onDone={() => setImportOpen(false)} />
    </Dialog>
  );

  if (subs.length === 0) {
    return (
      <>
        <Welcome t={t} language={language} theme={theme} onTheme={flipTheme} onLanguage={flipLanguage} />
        <ToastHost />
      </>
    );
  }

  const pick = (id: string) => {
    setActiveSubId(id);
    setScreen("dashboard");
  };
  const body = (
    <main class="main" data-testid="main">
      <UpdateBanner t={t} state={update} onInstall={() => void updater.install()} onDismiss={() => updater.dismiss()} />
      {screen === "dashboard" && <DashboardScreen t={t} />}
      {screen === "profiles" && <ProfilesScreen t={t} />}
      {screen === "cabinet" && (active?.cabinetUrl ? <CabinetScreen t={t} /> : <DashboardScreen t={t} />)}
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
          <TabBar t={t} screen={screen} hasCabinet={!!active?.cabinetUrl} onScreen={setScreen} />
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
              onScreen={setScreen}
              onPick={pick}
              onAdd={() => setImportOpen(true)}
            />
            {body}
          </div>
        </>
      )}
      {importDialog}
      <ToastHost />
    </div>
  );
}
