import { render } from "preact";
import { create_app_state } from "./state/app_state";
import { browser_app_env, leave_out_absent_fonts } from "./state/browser_env";
import { App } from "./ui/App";
import { AppContext } from "./ui/app_context";
import "./styles.css";

leave_out_absent_fonts();
const app = create_app_state(browser_app_env());

render(
  <AppContext.Provider value={app}>
    <App />
  </AppContext.Provider>,
  document.getElementById("root")!,
);

// The shell learns when the first screen is in the window (its first message) and the page's background
// colour, which it paints from the next start on until the page draws. Frames may run before the page's
// content is painted (a slow start), so the first message waits for the first contentful paint and the
// frame after it.
type ShellWindow = { webkit?: { messageHandlers?: { qvframe?: { postMessage(colour: string): void } } } };
const tellShell = () =>
  (window as ShellWindow).webkit?.messageHandlers?.qvframe?.postMessage(
    getComputedStyle(document.body).backgroundColor,
  );
const afterNextFrame = () =>
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      tellShell();
      // The theme: the root's class and a provider's colours on its style.
      new MutationObserver(tellShell).observe(document.documentElement, {
        attributes: true,
        attributeFilter: ["class", "style"],
      });
    }),
  );
if (PerformanceObserver.supportedEntryTypes?.includes("paint")) {
  new PerformanceObserver((entries, observer) => {
    if (!entries.getEntriesByName("first-contentful-paint").length) return;
    observer.disconnect();
    afterNextFrame();
  }).observe({ type: "paint", buffered: true });
} else {
  afterNextFrame();
}
