// Keeping the subscription list in local storage and in the native key-value store.
//
// Local storage is written at once; the store receives the last list of a burst of changes 2.5 s after the
// last one, and the active id at once. Nothing reaches the store before the list counts as loaded, so a
// first save never puts an empty list over a stored one. The start-up step brings the two copies in step.
import type { Subscription } from "../core/subscription";
import type { Node } from "../core/node";
import { read_active_id, read_stored_list, type StoredList } from "../core/stored_list";
import type { KeyValue } from "./settings";

import type { Invoke } from "../native/commands";

export const STORE_DELAY_MS = 2500;

/**
 * The most UTF-16 units of keys and values that local storage holds in any engine the page runs in: Chromium
 * counts two bytes a unit against 10 MiB, WebKit at least one byte a unit against 5 MiB. An item whose key
 * and value alone are longer is refused whatever else is stored.
 */
export const LOCAL_STORAGE_MAX_UNITS = 5 * 1024 * 1024;

// Whether local storage may take a list text of `length` units under its key; a longer one it refuses.
const fitsLocalStorage = (length: number) => length <= LOCAL_STORAGE_MAX_UNITS - "subscriptions".length;

function withoutLatency(node: Node): Node {
  if (!("pingMs" in node)) return node;
  const { pingMs: _drop, ...rest } = node;
  return rest;
}

/** The stored text of one node list: every node without its measured latency. */
export function serializeNodes(nodes: readonly Node[]): string {
  return JSON.stringify(nodes.map(withoutLatency));
}

// Node lists whose stored text was made off the page (the import's worker), in parts, each used by the next
// saving.
const preparedNodes = new WeakMap<readonly Node[], readonly string[]>();
// The last list handed over, until it is used: the latencies an import's first run writes (often before the
// first saving, where every probe fails at once) make new arrays of it, whose stored text is the same.
let lastPrepared: { nodes: readonly Node[]; parts: readonly string[] } | null = null;

/**
 * Hands over the stored text of `nodes` (what `serializeNodes` gives for it, in parts), made elsewhere: the
 * next serialising of a list that holds this very array, or one that differs from it in latencies only, uses
 * it instead of serialising the nodes again.
 */
export function prepareNodesText(nodes: readonly Node[], parts: readonly string[]): void {
  preparedNodes.set(nodes, parts);
  lastPrepared = { nodes, parts };
}

// The text handed over for `nodes`, or for the last list handed over where `nodes` differs from it in
// latencies only; taken (used once: the text is not kept beside the list for its whole life).
function takePrepared(nodes: readonly Node[]): readonly string[] | undefined {
  let parts = preparedNodes.get(nodes);
  const last = lastPrepared;
  if (parts === undefined && last !== null && last.nodes.length === nodes.length)
    if (nodes.every((n, i) => sameApartFromLatency(last.nodes[i]!, n))) parts = last.parts;
  if (parts === undefined) return undefined;
  preparedNodes.delete(nodes);
  if (last?.parts === parts) lastPrepared = null;
  return parts;
}

// One entry's text in parts, as JSON.stringify writes the object, with the nodes' parts in their place.
function entryParts(s: Subscription, nodesParts: readonly string[], out: string[]): void {
  let sep = "{";
  for (const key of Object.keys(s)) {
    if (key === "nodes") {
      out.push(`${sep}"nodes":`, ...nodesParts);
    } else {
      const value = JSON.stringify(s[key as keyof Subscription]);
      if (value === undefined) continue;
      out.push(`${sep}${JSON.stringify(key)}:${value}`);
    }
    sep = ",";
  }
  out.push(sep === "{" ? "{}" : "}");
}

/** The list's stored text: every node without its measured latency. */
export function serializeSubscriptions(list: readonly Subscription[]): string {
  const prepared = list.map((s) => takePrepared(s.nodes));
  if (prepared.every((p) => p === undefined))
    return JSON.stringify(list.map((s) => ({ ...s, nodes: s.nodes.map(withoutLatency) })));
  // Put together once, into one flat text where local storage may take it: the parts of a long list are
  // copied here and nowhere else.
  const out: string[] = ["["];
  list.forEach((s, i) => {
    if (i > 0) out.push(",");
    const parts = prepared[i];
    if (parts === undefined) out.push(JSON.stringify({ ...s, nodes: s.nodes.map(withoutLatency) }));
    else entryParts(s, parts, out);
  });
  out.push("]");
  let length = 0;
  for (const part of out) length += part.length;
  if (fitsLocalStorage(length)) return out.join("");
  // Too long for local storage: only the store's write reads it, 2.5 s later, and hands it to its worker in
  // these parts (storedTextParts). Joining them here would copy tens of megabytes in the save that follows
  // the list's first draw; the text made of them is never read on the page's thread, where its first reading
  // would join it all in one go.
  let text = "";
  for (const part of out) text += part;
  longText = { text, parts: out };
  return text;
}

// The parts of the last list text too long for local storage.
let longText: { text: string; parts: readonly string[] } | null = null;

/**
 * The parts `text` was made of, where it is the last list text too long for local storage (taken once: they
 * are not kept beside the list for its whole life); else the text.
 */
export function storedTextParts(text: string): readonly string[] {
  if (longText?.text !== text) return [text];
  const { parts } = longText;
  longText = null;
  return parts;
}

function sameApartFromLatency(x: Node, y: Node): boolean {
  const a = x as Record<string, unknown>;
  const b = y as Record<string, unknown>;
  if (a === b) return true;
  let n = 0;
  for (const key in a) {
    if (key === "pingMs") continue;
    if (a[key] !== b[key]) return false;
    n++;
  }
  for (const key in b) if (key !== "pingMs") n--;
  return n === 0;
}

// True when `next` differs from `prev` at most in the nodes' latencies (compared field by field, nested
// values by identity: the page replaces what it changes).
function onlyLatencyChanged(prev: readonly Subscription[], next: readonly Subscription[]): boolean {
  if (prev === next) return true;
  if (prev.length !== next.length) return false;
  for (let i = 0; i < prev.length; i++) {
    const a = prev[i];
    const b = next[i];
    if (a === b) continue;
    const keys = Object.keys(a);
    if (keys.length !== Object.keys(b).length) return false;
    for (const key of keys)
      if (key !== "nodes" && a[key as keyof Subscription] !== b[key as keyof Subscription]) return false;
    if (a.nodes === b.nodes) continue;
    if (a.nodes.length !== b.nodes.length) return false;
    for (let j = 0; j < a.nodes.length; j++) if (!sameApartFromLatency(a.nodes[j], b.nodes[j])) return false;
  }
  return true;
}

/**
 * Reads a stored `subscriptions` text as outside input: the readable entries and how many entries and servers
 * were left out (one console warning when any were). Null when the text is no JSON; anything but a JSON array
 * is an empty list.
 */
export function readStoredSubscriptions(text: string | null, where: string): StoredList | null {
  if (!text) return { list: [], dropped: 0, repeated: 0 };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  const read = read_stored_list(value);
  if (read.dropped > 0) {
    const entries = read.dropped - read.repeated;
    const parts = [];
    if (entries > 0) parts.push(`${entries} unreadable subscription entries`);
    if (read.repeated > 0) parts.push(`${read.repeated} servers whose id an earlier server has`);
    console.warn(`qv: ${parts.join(" and ")} in ${where} left out; that copy is kept until the list changes`);
  }
  return read;
}

/** Reads the `subscriptions` text: its readable entries; anything but a JSON array is an empty list. */
export function parseSubscriptions(text: string | null): Subscription[] {
  return readStoredSubscriptions(text, "local storage")?.list ?? [];
}

/**
 * The store's list with the page's entries put in: an entry of the page replaces the store's entry with the
 * same `url` (it is the newer one, imported in this run), the others follow the store's.
 */
export function mergeLists(store: readonly Subscription[], page: readonly Subscription[]): Subscription[] {
  const mine = new Map(page.map((s) => [s.url, s]));
  const merged: Subscription[] = [];
  const placed = new Set<string>();
  for (const s of store) {
    const own = mine.get(s.url);
    if (!own) merged.push(s);
    else if (!placed.has(s.url)) {
      placed.add(s.url);
      merged.push(own);
    }
  }
  return [...merged, ...page.filter((s) => !placed.has(s.url))];
}

export interface PersistExtras {
  language: string;
  theme: string;
  sendHwid: boolean;
}

export interface LoadCallbacks {
  /** The list the page should show now (the store's, merged with what the page already has). */
  onList(list: Subscription[]): void;
  onActive(id: string): void;
  onLoaded(): void;
}

/**
 * The road of the list's store write that keeps the page's thread free: the arguments' JSON text is made
 * elsewhere (a worker), and the call carries that text as its arguments.
 */
export interface StoreArgsRoad {
  /** The JSON text of `{ key, value }` in parts (joined, the whole text), made off the page from the value's
   * text in parts; null where it cannot be (the arguments then go as they are). Rejects when it fails on the
   * way. */
  argsText(key: string, value: readonly string[]): Promise<readonly string[]> | null;
  /** `store_set` with that text as its arguments. */
  storeSet(argsParts: readonly string[]): Promise<unknown>;
}

/** Sent by the program before it ends; it ends once the page calls `plugin:process|exit` (or after a while). */
export const EXIT_EVENT = "app://exit-requested";

export class SubscriptionPersistence {
  loaded: boolean;
  private readonly hadLocalList: boolean;
  private lastText: string | null = null;
  private lastList: readonly Subscription[] | null = null;
  private localText: string | null = null;
  private lastActive: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private waiting: string | null = null;
  private asking = false;
  // The page's list when the store's copy last turned out unreadable (no JSON, cut short): a change of the
  // list after it replaces that copy, which no later answer may be able to read.
  private unreadableAt: readonly Subscription[] | null = null;
  private callbacks: LoadCallbacks | null = null;
  private gone = false;
  private unsubscribeVisibility: (() => void) | null = null;
  // The list's store writes go one after another, each with the newest list when its turn comes: a later
  // one is never overtaken by an earlier one still making its arguments' text.
  private storing: Promise<void> = Promise.resolve();
  private storeBusy = false;
  private toStore: string | null = null;
  // The list whose arguments' text is being made off the page, until then.
  private making: string | null = null;
  // The program is ending: lists go as they are, at once (see writeBeforeExit).
  private ending = false;

  constructor(
    private readonly invoke: Invoke,
    private readonly storage: KeyValue,
    initialList: readonly Subscription[],
    /** Entries of the local list that could not be read: the copies stay as they are until the list changes. */
    private readonly localDropped = 0,
    private readonly road: StoreArgsRoad | null = null,
  ) {
    this.hadLocalList = initialList.length > 0;
    this.loaded = this.hadLocalList;
    if (localDropped > 0) this.lastText = serializeSubscriptions(initialList);
  }

  /** `persist_subscriptions`: called whenever the list, the active id, the selected server, the language,
   * the theme or `send_hwid` changes. */
  persist(list: readonly Subscription[], activeId: string | null, extras: PersistExtras): void {
    if (this.gone) return;
    const s = this.storage;
    const base = this.unreadableAt;
    if (!this.loaded && base !== null && !onlyLatencyChanged(base, list)) this.markLoaded();
    if (this.loaded) {
      if (!(this.lastList && onlyLatencyChanged(this.lastList, list))) {
        const text = serializeSubscriptions(list);
        if (text !== this.lastText) {
          this.lastText = text;
          this.writeLocal(text);
          if (this.timer !== null) clearTimeout(this.timer);
          this.waiting = text;
          this.timer = setTimeout(() => void this.flush(), STORE_DELAY_MS);
        }
      }
      this.lastList = list;
      if (activeId && activeId !== this.lastActive) {
        this.lastActive = activeId;
        this.setLocal("active_sub_id", activeId);
        this.invoke("store_set", { key: "active_sub_id", value: activeId }).catch(() => {});
      }
    } else if (list.length > 0 || this.localText !== null) {
      // The store has not been read yet: keep this run's imports locally (and their deletion, so that a list
      // written earlier in this run does not come back at the next start); the store gets them once loaded.
      const text = serializeSubscriptions(list);
      if (text !== this.localText) this.writeLocal(text);
      if (activeId) this.setLocal("active_sub_id", activeId);
    }
    s.removeItem("active_node_id");
    this.setLocal("language", extras.language);
    this.setLocal("theme", extras.theme);
    this.setLocal("send_hwid", extras.sendHwid ? "true" : "false");
  }

  private setLocal(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch {
      /* local storage full: the value stays in the page's state */
    }
  }

  private writeLocal(text: string): void {
    this.localText = text;
    // A text too long for any engine is not offered: the refusal would come only after a copy of the whole
    // text (a list of 200,000 servers is 55 M units).
    if (fitsLocalStorage(text.length)) {
      try {
        this.storage.setItem("subscriptions", text);
        return;
      } catch {
        // full
      }
    }
    // Refused: a stale local list would win over the store's newer copy at the next start, so drop it.
    try {
      this.storage.removeItem("subscriptions");
    } catch {
      /* nothing more to do */
    }
  }

  /** `load_subscriptions_from_store`: run once at start; `currentList` gives the page's list when the store answers. */
  start(
    currentList: () => readonly Subscription[],
    callbacks: LoadCallbacks,
    visibility?: { subscribe(fn: () => void): () => void; visible(): boolean },
  ): void {
    this.callbacks = callbacks;
    if (this.hadLocalList) {
      // Local storage wins, unless part of it could not be read: then neither copy is written over until
      // the user changes the list.
      if (this.localDropped > 0) return;
      const text = serializeSubscriptions(currentList());
      this.lastText = text;
      void this.storeList(text);
      return;
    }
    const attempt = () => {
      if (this.loaded || this.asking || this.gone) return;
      this.asking = true;
      this.invoke("store_get", { key: "subscriptions" }).then(
        (text) => {
          this.asking = false;
          if (this.gone || this.loaded) return;
          if (text === null || text === undefined) return this.markLoaded();
          const read = readStoredSubscriptions(text, "the store");
          if (!read) {
            // Not JSON: stays not loaded, tried again when the page shows, until the list changes.
            this.unreadableAt = currentList();
            return;
          }
          const page = currentList();
          // Entries left out are not written back over the store's copy while the list is as read.
          if (read.dropped > 0 && page.length === 0) this.lastText = serializeSubscriptions(read.list);
          if (read.list.length > 0) {
            const merged = mergeLists(read.list, page);
            callbacks.onList(merged);
            // The active id names an entry of the list: one kept locally that names none gives way to the
            // store's, and where that names none either, the first entry is active.
            const local = this.storage.getItem("active_sub_id");
            if (!local || !merged.some((s) => s.id === local)) {
              const take = (id: unknown) => {
                if (this.gone) return;
                // An entry made active while the store was asked (an import, the user's choice) stays so.
                const now = this.storage.getItem("active_sub_id");
                if (now !== local && now && currentList().some((s) => s.id === now)) return;
                const active = read_active_id(currentList(), id);
                if (active !== null) callbacks.onActive(active);
              };
              this.invoke("store_get", { key: "active_sub_id" }).then(take, () => take(null));
            }
          }
          this.markLoaded();
        },
        () => {
          this.asking = false;
        },
      );
    };
    if (visibility) {
      this.unsubscribeVisibility = visibility.subscribe(() => {
        if (visibility.visible()) attempt();
      });
    }
    attempt();
  }

  private markLoaded(): void {
    this.loaded = true;
    this.unreadableAt = null;
    this.unsubscribeVisibility?.();
    this.unsubscribeVisibility = null;
    this.callbacks?.onLoaded();
  }

  /** Writes the list waiting for the store now (after any write under way); resolves once the store has
   * answered. */
  flush(): Promise<void> {
    const text = this.takeWaiting();
    if (text === null || this.gone) return Promise.resolve();
    return this.storeList(text);
  }

  // The list waiting for its delay, taken out of the wait.
  private takeWaiting(): string | null {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const text = this.waiting;
    this.waiting = null;
    return text;
  }

  // Resolves once `text`, or a list newer than it, is written (or refused).
  private storeList(text: string): Promise<void> {
    this.toStore = text;
    if (!this.storeBusy) this.storing = this.nextStore();
    return this.storing;
  }

  private nextStore(): Promise<void> {
    const text = this.toStore;
    this.toStore = null;
    if (text === null || this.gone) {
      this.storeBusy = false;
      return Promise.resolve();
    }
    this.storeBusy = true;
    return this.writeList(text).then(() => this.nextStore());
  }

  private async writeList(text: string): Promise<void> {
    try {
      const made = this.ending ? null : (this.road?.argsText("subscriptions", storedTextParts(text)) ?? null);
      let args: readonly string[] | null = null;
      if (made) {
        this.making = text;
        args = await made.catch(() => null);
        this.making = null;
        // The write before exit has carried this list, or a newer one.
        if (this.ending) return;
      }
      if (this.gone) return;
      // Where the text could not be made elsewhere, the arguments go as they are.
      if (args !== null) await this.road!.storeSet(args);
      else await this.invoke("store_set", { key: "subscriptions", value: text });
    } catch {
      /* refused: the next change of the list writes it again */
    }
  }

  // The newest list not yet sent goes at once, as it is: the window is going away, and making its text in a
  // worker could outlast the program's wait for the page. A list still being made is not sent after it. A
  // write whose text is made is being sent (a long one in parts a frame apart): it is answered first, so that
  // the program's end does not cut it off and it does not land over the newer list.
  private writeNow(): Promise<void> {
    this.ending = true;
    const text = this.takeWaiting() ?? this.toStore ?? this.making;
    const sending = this.storeBusy && this.making === null ? this.storing : Promise.resolve();
    this.toStore = null;
    this.making = null;
    if (this.gone) return Promise.resolve();
    return sending.then(() => {
      if (text === null || this.gone) return;
      return this.invoke("store_set", { key: "subscriptions", value: text }).then(
        () => {},
        () => {},
      );
    });
  }

  /** Before the program ends, the list still waiting for the store is written (a list too large for local
   * storage lives only there), then the program may end. Returns what `listen` returns. */
  writeBeforeExit<T>(listen: (event: string, handler: () => void) => Promise<T>): Promise<T> {
    return listen(EXIT_EVENT, () => {
      void this.writeNow().then(() => this.invoke("plugin:process|exit", {}).catch(() => {}));
    });
  }

  /** The page goes away: pending replies and the pending store write are dropped. */
  dispose(): void {
    this.gone = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.unsubscribeVisibility?.();
  }
}
