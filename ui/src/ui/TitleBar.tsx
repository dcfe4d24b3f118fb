// The window has no native frame; this bar replaces it from 900 pixels up. The window bindings load on the
// first click; a window command that fails is ignored.
import { SHELL_TEXTS } from "../core/texts";
import { useApp, useHolder } from "./app_context";

type WindowApi = typeof import("../native/window");
// One load for every click: separate loads of the same module may finish in any order, and the commands must
// run in the order they were clicked. A load that fails is tried again at the next click.
let windowApi: Promise<WindowApi> | undefined;
const loadWindowApi = () =>
  (windowApi ??= import("../native/window").catch((e: unknown) => {
    windowApi = undefined;
    throw e;
  }));

function run(action: (w: WindowApi) => Promise<unknown>) {
  loadWindowApi()
    .then(action)
    .catch(() => {});
}

export function TitleBar() {
  const app = useApp();
  const lang = useHolder(app.prefs).lang;
  return (
    <header
      class="titlebar"
      data-testid="titlebar"
      // Only a press on the bar itself moves the window: not on its title, not on its buttons.
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) run((w) => w.startDragging());
      }}
      onDblClick={(e) => {
        if (e.target === e.currentTarget) run((w) => w.toggleMaximize());
      }}
    >
      <span class="titlebar-title">QUORVATIDE</span>
      <div class="titlebar-buttons">
        <button
          class="titlebar-btn"
          aria-label="Minimize"
          title={SHELL_TEXTS.minimize[lang]}
          onClick={() => run((w) => w.minimizeWindow())}
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M0 5.5h10" stroke="currentColor" stroke-width="1" />
          </svg>
        </button>
        <button
          class="titlebar-btn"
          aria-label="Maximize"
          title={SHELL_TEXTS.maximize[lang]}
          onClick={() => run((w) => w.toggleMaximize())}
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" stroke-width="1" />
          </svg>
        </button>
        <button
          class="titlebar-btn titlebar-close"
          aria-label="Close"
          title={SHELL_TEXTS.close[lang]}
          onClick={() => run((w) => w.closeWindow())}
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" stroke-width="1" />
          </svg>
        </button>
      </div>
    </header>
  );
}
