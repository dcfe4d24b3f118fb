// The page's frame: which layout (wide or narrow), which screen and which dialog is open. Everything else
// lives in the app state (state/app_state.ts), which the screens read through the context.
import { useCallback, useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { apply_provider_theme, blur_missing, browserLiteProbe, lite_mode, resolve_provider_theme } from "../core/theme";
import { useApp, useHolder } from "./app_context";
import { NarrowHeader, type Screen, Sidebar, TabBar } from "./Frame";
import { ImportDialog } from "./ImportForm";
import { AccountScreen, TopupDialog } from "./screens/AccountScreen";
import { ConnectionScreen } from "./screens/ConnectionScreen";
import { SettingsScreen } from "./SettingsScreen";
import { ToastHost } from "./shared";
import { Announcement, DeleteBox, RenameBox, Stories, SubscriptionsScreen } from "./SubScreens";
import { TitleBar } from "./TitleBar";
import { UpdateBanner } from "./UpdateBanner";
import { Welcome } from "./Welcome";

const NARROW_BELOW = 900;
// Decided once when the page loads.
const LITE = lite_mode(browserLiteProbe());
const NO_BLUR = blur_missing(location.search);

type Open = { rename: string } | { remove: string } | { story: number } | null;

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest(
    'input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]',
  );
}

/** The window's width decides the layout; no context menu outside editable elements. */
function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW_BELOW);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < NARROW_BELOW);
    const onContextMenu = (e: MouseEvent) => {
      if (!isEditable(e.target)) e.preventDefault();
    };
    window.addEventListener("resize", onResize);
    document.addEventListener("contextmenu", onContextMenu);
    return () => {
      window.removeEventListener("resize", onResize);
      document.removeEventListener("contextmenu", onContextMenu);
    };
  }, []);
  return narrow;
}

/** The look: root classes, body attributes, the provider's theme. Set before the frame is painted, so a
 * stored light theme or a provider's colours are there from the first frame on. */
function useLook(): void {
  const app = useApp();
  useHolder(app.prefs, app.shell, app.subs);
  const themeText = app.active()?.theme ?? null;
  const providerTheme = useMemo(() => resolve_provider_theme(themeText), [themeText]);
  const { theme } = app.prefs;
  const { platform } = app.shell;
  useLayoutEffect(() => {
    const root = document.documentElement.classList;
    root.toggle("light", theme === "light" && !providerTheme);
    root.toggle("lite", LITE);
    root.toggle("noblur", NO_BLUR);
    root.toggle("pro", platform === "windows");
  }, [theme, providerTheme, platform]);
  useLayoutEffect(() => {
    apply_provider_theme(providerTheme, document.documentElement.style, document.body);
  }, [providerTheme]);
}

export function App() {
  const app = useApp();
  useHolder(app.subs);
  const narrow = useNarrow();
  const [screen, setScreen] = useState<Screen>("dashboard");
  const [open, setOpen] = useState<Open>(null);
  const toDashboard = useCallback(() => setScreen("dashboard"), []);
  useLook();

  // The second stage of the start-up, once the page has been drawn.
  useEffect(() => {
    app.start();
    return () => app.dispose();
  }, [app]);

  const empty = app.subs.list().length === 0;
  const hasPanel = app.has_panel();
  // The account screen goes when the panel does.
  useEffect(() => {
    if (screen === "cabinet" && !hasPanel) setScreen("dashboard");
  }, [screen, hasPanel]);
  // The welcome screen takes over while the list is empty; the first import then opens on the connection screen.
  useEffect(() => {
    if (empty) {
      setScreen("dashboard");
      setOpen(null);
    }
  }, [empty]);

  if (empty) {
    return (
      <>
        <Welcome />
        <ToastHost />
      </>
    );
  }

  const close = () => setOpen(null);
  const active = app.active();
  const connection = (
    <ConnectionScreen narrow={narrow} onList={() => setScreen("profiles")} onStory={(story) => setOpen({ story })} />
  );
  const body = (
    <main class="main" data-testid="main">
      <UpdateBanner />
      {screen === "dashboard" && connection}
      {screen === "profiles" && (
        <SubscriptionsScreen
          onRename={() => active && setOpen({ rename: active.id })}
          onDelete={() => active && setOpen({ remove: active.id })}
          onPicked={toDashboard}
        />
      )}
      {screen === "cabinet" && (hasPanel ? <AccountScreen /> : connection)}
      {screen === "settings" && <SettingsScreen />}
    </main>
  );

  return (
    <div class={narrow ? "frame narrow" : "frame wide"}>
      {narrow ? (
        <>
          <NarrowHeader />
          {body}
          <TabBar screen={screen} onScreen={setScreen} />
        </>
      ) : (
        <>
          <TitleBar />
          <div class="frame-body">
            <Sidebar screen={screen} onScreen={setScreen} />
            {body}
          </div>
        </>
      )}
      <ImportDialog />
      {open && "rename" in open && <RenameBox id={open.rename} onClose={close} />}
      {open && "remove" in open && <DeleteBox id={open.remove} onClose={close} />}
      <Announcement />
      {open && "story" in open && <Stories start={open.story} onClose={close} />}
      <TopupDialog />
      <ToastHost />
    </div>
  );
}
