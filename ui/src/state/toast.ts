// The one-at-a-time message strip. Showing a toast replaces the one shown; every toast starts its own timer,
// and when that timer runs out it hides whatever toast is showing then. A duration of 0 keeps the toast
// until it is closed.

export type ToastKind = "info" | "error";
export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const TOAST_MS = 2600;

export class Toaster {
  current: Toast | null = null;
  private next = 1;
  private subscribers = new Set<(t: Toast | null) => void>();

  subscribe(fn: (t: Toast | null) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(t: Toast | null): void {
    this.current = t;
    for (const fn of this.subscribers) fn(t);
  }

  show(text: string, kind: ToastKind = "info", duration: number = TOAST_MS): void {
    this.set({ id: this.next++, text, kind });
    if (duration > 0) setTimeout(() => this.set(null), duration);
  }

  close(): void {
    this.set(null);
  }
}

/** The page's toaster; `show_toast` is what every screen calls. */
export const toaster = new Toaster();

export function show_toast(text: string, kind: ToastKind = "info", duration: number = TOAST_MS): void {
  toaster.show(text, kind, duration);
}
