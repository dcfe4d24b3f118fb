import { render } from "preact";
import { App } from "./ui/App";
import "./styles.css";

render(<App />, document.getElementById("root")!);

// The shell learns when the first screen is in the window (its first message comes after the frame that drew
// it) and the page's background colour, which it paints from the next start on until the page draws.
type ShellWindow = { webkit?: { messageHandlers?: { qvframe?: { postMessage(colour: string): void } } } };
const tellShell = () =>
  (window as ShellWindow).webkit?.messageHandlers?.qvframe?.postMessage(getComputedStyle(document.body).backgroundColor);
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    tellShell();
    // The theme: the root's class and a provider's colours on its style.
    new MutationObserver(tellShell).observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style"] });
  }),
);
