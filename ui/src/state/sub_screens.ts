// The subscription screens' actions that reach beyond the screen: switching by chip, the clipboard with its
// toasts, and the stored set of seen stories.
import { read_clipboard, write_clipboard, type ClipboardDeps } from "../core/sub_view";
import type { Lang } from "../core/texts";

export const CLIPBOARD_EMPTY_MS = 2500;
export const COPIED_MS = 2000;
export const COPY_FAILED_MS = 2600;
// Said when neither clipboard took the address: "copied" would be untrue.
export const COPY_FAILED = { ru: "Не удалось скопировать ссылку", en: "Could not copy the link" } as const;
export const STORIES_SEEN_KEY = "stories_seen";

type Toast = (text: string, kind: "info" | "error", duration: number) => void;

export interface ChipSwitchDeps {
  status(): string;
  disconnect_all(): Promise<void>;
  setActive(id: string): void;
  clearChoice(): void;
  clearSearch(): void;
  refresh(id: string): Promise<void> | void;
}

/**
 * A chip of another subscription: the connection, when up or being made, is taken down first; then that
 * subscription becomes active with no node chosen and an empty search, and is read again.
 */
export async function switch_by_chip(d: ChipSwitchDeps, id: string): Promise<void> {
  const s = d.status();
  if (s === "connected" || s === "connecting") await d.disconnect_all();
  d.setActive(id);
  d.clearChoice();
  d.clearSearch();
  await d.refresh(id);
}

/** Fills the import field from the clipboard; the import does not start. */
export async function paste_into_field(
  d: ClipboardDeps & { setText(text: string): void; toast: Toast; emptyText: () => string },
): Promise<void> {
  const text = await read_clipboard(d);
  if (text === null) d.toast(d.emptyText(), "error", CLIPBOARD_EMPTY_MS);
  else d.setText(text);
}

/** Copies a subscription's address; "copied" only when a clipboard took it. */
export async function copy_address(
  d: ClipboardDeps & { toast: Toast; copiedText: () => string; lang: () => Lang },
  url: string,
): Promise<void> {
  if (await write_clipboard(d, url)) d.toast(d.copiedText(), "info", COPIED_MS);
  else d.toast(COPY_FAILED[d.lang() === "en" ? "en" : "ru"], "error", COPY_FAILED_MS);
}

/** The page's clipboard road: the shell's service, else the web view's. */
export function page_clipboard(shell: {
  read(): Promise<string>;
  write(text: string): Promise<unknown>;
}): ClipboardDeps {
  const web = globalThis.navigator?.clipboard;
  return {
    shellRead: shell.read,
    shellWrite: shell.write,
    webRead: web ? () => web.readText() : undefined,
    webWrite: web ? (text) => web.writeText(text) : undefined,
  };
}

/** Stores the seen set at once. */
export function store_seen(storage: Pick<Storage, "setItem">, seen: readonly string[]): void {
  try {
    storage.setItem(STORIES_SEEN_KEY, JSON.stringify(seen));
  } catch {
    // a full or unavailable storage keeps the set for this run only
  }
}
