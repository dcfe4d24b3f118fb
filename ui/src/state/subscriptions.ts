// Importing, re-importing and refreshing subscriptions, and the auto-refresh timer. Every change is applied
// to the list as it is at the moment of the change, never to the list as it was when the download began, so
// operations that finish in any order all take effect. The collaborators (bridge, list holder, toast,
// settings, latency runs) come in as parameters.
import { find_share_links, new_subscription_id } from "../core/subscription";
import type { Subscription, SubscriptionFields } from "../core/subscription";
import type { Node } from "../core/node";
import { share_link_to_node } from "../core/links";
import { start_reader } from "./import_client";

import type { Invoke, InvokeText } from "../native/commands";

export const ERROR_TOAST_MS = 4000;

/** What the console may show of a subscription address: its origin, never the path, query or user. */
export function address_for_log(address: string): string {
  try {
    const origin = new URL(address).origin;
    if (origin !== "null") return origin;
  } catch {
    // not a URL
  }
  return "(unreadable address)";
}

/** The one message of a failure: a rejection's text, else an error's message, else "Unknown error". */
export function failure_message(e: unknown): string {
  if (typeof e === "string") return e;
  const message = (e as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message !== "") return message;
  return "Unknown error";
}

// The text a failure carries, empty when it carries none.
function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  return e instanceof Error ? e.message : "";
}

/** Thrown by import_subscription; `message` is the text to show. */
export class ImportFailure extends Error {}

/**
 * Reads pasted share links, or downloads the subscription at the trimmed address and parses it. Rejects
 * with an ImportFailure carrying one message. With `invokeText` the answer comes as its JSON text, which the
 * reader reads off the page.
 */
export async function import_subscription(
  invoke: Invoke,
  text: string,
  sendHwid = true,
  userAgent = "",
  invokeText?: InvokeText,
): Promise<SubscriptionFields> {
  const trimmed = text.trim();
  const links = find_share_links(trimmed);
  if (links.length > 0) {
    const nodes = links.map((l, i) => share_link_to_node(l, String(i))).filter((n) => n.type !== "unknown");
    if (nodes.length === 0) throw new ImportFailure("No valid protocols found");
    return { nodes, profileTitle: nodes[0]!.name || "Импорт" };
  }
  // Read off the page's thread: a long list (or one very long line) would stop the page for seconds. The
  // reader starts while the subscription downloads.
  const reader = start_reader();
  try {
    console.info("Fetching subscription from:", address_for_log(trimmed));
    const args = { url: trimmed, sendHwid, userAgent };
    // (A 200k-link answer is tens of megabytes: reading it here alone would stop the page for 100 ms.)
    if (invokeText) return await reader.read_text(await invokeText("fetch_subscription_native", args));
    return await reader.read(await invoke("fetch_subscription_native", args));
  } catch (e) {
    reader.close();
    throw new ImportFailure(failure_message(e));
  }
}

// Absent fields are not kept as keys holding undefined.
function compact<T extends object>(o: T): T {
  for (const k of Object.keys(o) as Array<keyof T>) if (o[k] === undefined) delete o[k];
  return o;
}

/** Holds the subscription list, the active id and the busy flag for the actions. */
export interface SubscriptionHost {
  list(): readonly Subscription[];
  setList(list: Subscription[]): void;
  activeId(): string | null;
  setActive(id: string | null): void;
  setBusy(busy: boolean): void;
}

export interface SubscriptionDeps {
  invoke: Invoke;
  /** The download's answer as its JSON text; without it the answer is read on the page first. */
  invokeText?: InvokeText;
  host: SubscriptionHost;
  toast: { show(text: string, kind: "info" | "error", duration: number): void; close(): void };
  /** `send_hwid` and `custom_ua`, read at each import and refresh. */
  sendHwid(): boolean;
  customUa(): string;
  /** The import dialog closes and its field is cleared. */
  onImported?(): void;
  /** Latency runs over freshly read nodes. */
  measure?(subscriptionId: string, nodes: Node[]): void;
  now?(): number;
}

export class SubscriptionActions {
  constructor(private readonly d: SubscriptionDeps) {}

  private download(text: string): Promise<SubscriptionFields> {
    return import_subscription(this.d.invoke, text, this.d.sendHwid(), this.d.customUa(), this.d.invokeText);
  }

  /** The import behind the dialog, the welcome screen and the URL-scheme actions. */
  async import_and_activate(text: string): Promise<void> {
    if (text === "") return;
    const { host, toast } = this.d;
    host.setBusy(true);
    toast.close();
    try {
      const result = await this.download(text);
      const record: Subscription = compact({
        id: new_subscription_id(),
        url: text,
        addedAt: (this.d.now ?? Date.now)(),
        ...result,
      });
      const current = host.list();
      let activeId = record.id;
      let next: Subscription[];
      if (current.some((s) => s.url === text)) {
        activeId = current.find((s) => s.url === text)!.id;
        next = current.map((s) => (s.url === text ? { ...record, id: s.id } : s));
      } else {
        next = [...current, record];
      }
      host.setList(next);
      host.setActive(activeId);
      this.d.onImported?.();
      this.d.measure?.(activeId, record.nodes);
    } catch (e) {
      toast.show(failure_text(e) || "Failed to sync subscription", "error", ERROR_TOAST_MS);
    } finally {
      host.setBusy(false);
    }
  }

  /** Downloads a subscription again; fields the content no longer gives are cleared. */
  async refresh_subscription(id: string): Promise<void> {
    const { host, toast } = this.d;
    const entry = host.list().find((s) => s.id === id);
    if (!entry) return;
    host.setBusy(true);
    try {
      const result = await this.download(entry.url);
      const current = host.list();
      const now = current.find((s) => s.id === id);
      if (!now) return; // deleted meanwhile
      const updated: Subscription = compact({
        ...now,
        ...result,
        nodes: result.nodes.length > 0 ? result.nodes : now.nodes,
      });
      host.setList(current.map((s) => (s.id === id ? updated : s)));
      if (host.activeId() === id && result.nodes.length > 0) this.d.measure?.(id, result.nodes);
    } catch (e) {
      toast.show(failure_text(e) || "Failed to refresh", "error", ERROR_TOAST_MS);
    } finally {
      host.setBusy(false);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------

const HOUR_MS = 3_600_000;
/** Browsers and Node run a timer of more than 2^31−1 ms at once; long waits are chained in steps below it. */
export const MAX_TIMER_STEP_MS = 2 ** 31 - 1;

export interface AutoRefreshDeps {
  autoUpdate(): boolean;
  active(): Subscription | undefined;
  refresh(id: string): void;
}

/** Refreshes the active subscription every max(1, updateInterval) hours while `auto_update` is on. */
export class AutoRefresh {
  private key: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly d: AutoRefreshDeps) {}

  /** Call after any change of the setting, the active subscription or the list; restarts only on a change. */
  sync(): void {
    const active = this.d.active();
    const interval = active?.updateInterval;
    const on = this.d.autoUpdate() && active !== undefined && typeof interval === "number" && interval !== 0;
    const key = on ? `${active.id}\n${interval}` : "";
    if (key === this.key) return;
    this.key = key;
    this.stop();
    if (on) this.schedule(active.id, Math.max(1, interval) * HOUR_MS);
  }

  private schedule(id: string, period: number): void {
    let left = period;
    const step = () => {
      const wait = Math.min(left, MAX_TIMER_STEP_MS);
      this.timer = setTimeout(() => {
        left -= wait;
        if (left > 0) return step();
        left = period;
        step();
        this.d.refresh(id);
      }, wait);
    };
    step();
  }

  private stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.stop();
    this.key = null;
  }
}

/** A plain holder of the list, the active id and the busy flag, with change notification. */
export class SubscriptionStore implements SubscriptionHost {
  private items: Subscription[];
  private active: string | null;
  busy = false;
  private subscribers = new Set<() => void>();

  constructor(list: Subscription[] = [], activeId: string | null = null) {
    this.items = list;
    this.active = activeId;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private changed(): void {
    for (const fn of this.subscribers) fn();
  }

  list(): readonly Subscription[] {
    return this.items;
  }

  setList(list: Subscription[]): void {
    this.items = list;
    this.changed();
  }

  activeId(): string | null {
    return this.active;
  }

  setActive(id: string | null): void {
    this.active = id;
    this.changed();
  }

  setBusy(busy: boolean): void {
    this.busy = busy;
    this.changed();
  }

  activeSubscription(): Subscription | undefined {
    return this.items.find((s) => s.id === this.active);
  }
}
