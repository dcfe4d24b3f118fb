// The one road from the screens to the app state: the context that holds it, `useApp()`, and `useHolder`,
// which re-renders the caller whenever a holder of the state says it changed.
import { createContext } from "preact";
import { useContext, useLayoutEffect, useState } from "preact/hooks";
import type { AppState } from "../state/app_state";

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const app = useContext(AppContext);
  if (!app) throw new Error("useApp outside the app's context");
  return app;
}

interface Observable {
  subscribe(fn: () => void): () => unknown;
}

/** Re-renders the caller on every change of the holders; returns the first. */
export function useHolder<H extends Observable>(holder: H, ...more: Observable[]): H {
  const [, bump] = useState(0);
  // Subscribed as the draw is put in place, not after the next frame: a change in between (a click on a list
  // drawn a moment ago) would otherwise never be drawn.
  useLayoutEffect(() => {
    const offs = [holder, ...more].map((h) => h.subscribe(() => bump((n) => n + 1)));
    return () => offs.forEach((off) => void off());
  }, [holder, ...more]);
  return holder;
}
