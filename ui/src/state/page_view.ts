// The page's own small state that actions outside a screen change: the import field (an import that
// succeeds closes its dialog and clears it), the server search (a switch of subscription clears it) and the
// stories already opened (stored at once).
import { mark_seen } from "../core/sub_view";
import { Listeners } from "./holder";
import { store_seen } from "./sub_screens";
import type { KeyValue } from "./settings";

export class ImportBox {
  text = "";
  open = false;
  private readonly listeners = new Listeners();

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }

  private patch(p: Partial<Pick<ImportBox, "text" | "open">>): void {
    Object.assign(this, p);
    this.listeners.notify();
  }

  setText(text: string): void {
    this.patch({ text });
  }

  show(): void {
    this.patch({ open: true });
  }

  close(): void {
    this.patch({ open: false });
  }

  /** An import succeeded. */
  done(): void {
    this.patch({ open: false, text: "" });
  }
}

export class StoriesSeen {
  private readonly listeners = new Listeners();

  constructor(
    private readonly storage: KeyValue,
    public seen: readonly string[],
  ) {}

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }

  mark(preview: string): void {
    const next = mark_seen(this.seen, preview);
    if (next === this.seen) return;
    this.seen = next;
    store_seen(this.storage, next);
    this.listeners.notify();
  }
}
