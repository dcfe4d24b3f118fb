// quorvatide:// links: how they reach the page (the start-up link and the link event) and what each
// action does. The operations belong to the controller, the subscription import and the routing profiles;
// the handler only picks one, reading the page's newest state when a link arrives.
import type { Subscription } from "../core/subscription";
import type { Node } from "../core/node";
import type { ConnectionStatus } from "./connection";
import { address_for_log } from "./subscriptions";

export const SCHEME = "quorvatide://";
export const LINK_EVENT = "deep-link://new-url";
export const START_LINK_DELAY_MS = 400;

export interface SchemeDeps {
  status(): ConnectionStatus;
  active(): Subscription | null;
  /** Whether any subscription exists (a toggle without one shows the controller's message). */
  any(): boolean;
  select(id: string): void;
  connect_node(node?: Node | null): unknown;
  cancel_connection(): unknown;
  disconnect_all(): unknown;
  toggle_connection(): unknown;
  import_and_activate(text: string): unknown;
  add_routing_from_link(text: string): void;
  routing_off(): void;
}

/** "https//host" and "http//host", as some messengers pass them on, become real addresses. */
export function repair_address(text: string): string {
  if (text.startsWith("https//")) return "https://" + text.slice(7);
  if (text.startsWith("http//")) return "http://" + text.slice(6);
  return text;
}

function split_first(text: string): [string, string] {
  const i = text.indexOf("/");
  return i < 0 ? [text, ""] : [text.slice(0, i), text.slice(i + 1)];
}

// A toggle decided on the given status, so that every link of one event sees the status it arrived in.
function toggle_from(status: ConnectionStatus, d: SchemeDeps): unknown {
  if (!d.any() || status === d.status()) return d.toggle_connection();
  if (status === "connecting") return d.cancel_connection();
  if (status === "connected" || status === "error") return d.disconnect_all();
  return d.connect_node();
}

/** What one link does: its action with what the action needs of the rest; null when it does nothing. */
export type LinkAction =
  | { kind: "connect"; id: string | null }
  | { kind: "disconnect" }
  | { kind: "toggle" }
  | { kind: "import"; address: string }
  | { kind: "routing_add"; profile: string }
  | { kind: "routing_off" };

export function read_link(link: string): LinkAction | null {
  const body = link.startsWith(SCHEME) ? link.slice(SCHEME.length) : link;
  const [word, rest] = split_first(body);
  switch (word.toLowerCase()) {
    case "connect":
    case "open": {
      if (rest === "") return { kind: "connect", id: null };
      try {
        return { kind: "connect", id: decodeURIComponent(rest.split(/[/?]/, 1)[0]!) };
      } catch {
        return null; // a broken escape: the link does nothing
      }
    }
    case "disconnect":
    case "close":
      return { kind: "disconnect" };
    case "toggle":
      return { kind: "toggle" };
    case "add":
    case "import":
    case "sub":
      return rest === "" ? null : { kind: "import", address: repair_address(rest) };
    case "routing": {
      const [sub, profile] = split_first(rest);
      const action = sub.toLowerCase();
      if (action === "add" || action === "onadd") return { kind: "routing_add", profile };
      return action === "off" ? { kind: "routing_off" } : null;
    }
    default:
      return body === "" ? null : { kind: "import", address: repair_address(body) };
  }
}

/**
 * Runs one link's action. `status` is the status when its delivery arrived. Returns what the operation
 * returned (an import's promise), without waiting for it.
 */
export function handle_scheme_url(link: string, d: SchemeDeps, status: ConnectionStatus = d.status()): unknown {
  const action = read_link(link);
  switch (action?.kind) {
    case "connect": {
      const id = action.id;
      const node = id === null ? undefined : d.active()?.nodes.find((n) => n.id === id);
      if (node) {
        // Selected directly: choosing from the list would also measure it and connect a second time.
        d.select(node.id);
        return d.connect_node(node);
      }
      if (status !== "connected" && status !== "connecting") return d.connect_node();
      return undefined;
    }
    case "disconnect":
      return d.disconnect_all();
    case "toggle":
      return toggle_from(status, d);
    case "import":
      return d.import_and_activate(action.address);
    case "routing_add":
      return d.add_routing_from_link(action.profile);
    case "routing_off":
      return d.routing_off();
    default:
      return undefined;
  }
}

/**
 * What the console may show of a link: its action, and of a subscription address only its origin (links
 * carry addresses with their tokens; node ids and profile texts are left out).
 */
export function link_for_log(link: string): string {
  const body = link.startsWith(SCHEME) ? link.slice(SCHEME.length) : link;
  const [word, rest] = split_first(body);
  const action = word.toLowerCase();
  switch (action) {
    case "connect":
    case "open":
    case "disconnect":
    case "close":
    case "toggle":
      return action;
    case "add":
    case "import":
    case "sub":
      return rest === "" ? action : `${action} ${address_for_log(repair_address(rest))}`;
    case "routing": {
      const sub = split_first(rest)[0].toLowerCase();
      return ["add", "onadd", "off"].includes(sub) ? `routing ${sub}` : "routing";
    }
    default:
      return body === "" ? "(empty)" : `import ${address_for_log(repair_address(body))}`;
  }
}

export interface DeliveryDeps {
  listen(event: string, handler: (payload: unknown) => void): unknown;
  get_current(): Promise<unknown>;
  /** Runs one link (see handle_scheme_url); an import's promise tells the queue when it ends. */
  handle(link: string, status: ConnectionStatus): unknown;
  status(): ConnectionStatus;
  /** Runs `fn` in a task after the page's next frame (a task of its own where the page draws none). */
  after_frame(fn: () => void): void;
  /** Links of one delivery left out as repeats, when there were any. */
  skipped?(count: number): void;
}

/** Imports started by links that run at once; a link that would start another waits, and those after it. */
export const LINK_IMPORTS_AT_ONCE = 2;

// One link waiting its turn; the links of one delivery share the status read when the first of them runs.
type Queued = { link: string; address: string | null; delivery: { status?: ConnectionStatus } };

/**
 * The links of every delivery, run in order one at a time with a frame drawn between two, so that a burst
 * of links (a long event, or one event from each of many later starts) never holds up the page.
 *
 * An address that is being imported by a link, queued or downloading, is not imported again by another
 * link: its repeat is left out (once that import has ended, a link to the same address imports it afresh,
 * which refreshes it). Within one delivery a link that only repeats the action of the link just before it
 * (three toggles, two disconnects, the same profile twice) is left out as well: it would act on the same
 * status and only supersede the one before it. Repeats further apart, and repeats in different deliveries,
 * all run: each delivery reads the status of its own turn. At most LINK_IMPORTS_AT_ONCE imports started by
 * links run side by side (each holds its download and its reader's workers).
 */
export class LinkQueue {
  private queue: Queued[] = [];
  // Addresses a link imports: queued or downloading.
  private importing = new Set<string>();
  // A link ran and the next waits for the frame after it.
  private resting = false;
  // Imports started by links that have not ended.
  private running = 0;

  constructor(private readonly d: DeliveryDeps) {}

  /** Queues one delivery's links, in order. */
  add(links: readonly string[]): void {
    const delivery: Queued["delivery"] = {};
    let skipped = 0;
    let before: string | undefined;
    for (const link of links) {
      const action = read_link(link);
      const key = JSON.stringify(action);
      const address = action?.kind === "import" ? action.address : null;
      const repeat = address !== null ? this.importing.has(address) : key === before;
      before = key;
      if (repeat) {
        skipped++;
        continue;
      }
      if (address !== null) this.importing.add(address);
      this.queue.push({ link, address, delivery });
    }
    if (skipped > 0) this.d.skipped?.(skipped);
    if (!this.resting) this.next();
  }

  private next(): void {
    const item = this.queue[0];
    if (!item || (item.address !== null && this.running >= LINK_IMPORTS_AT_ONCE)) return;
    this.queue.shift();
    item.delivery.status ??= this.d.status();
    this.resting = true;
    this.d.after_frame(() => {
      this.resting = false;
      this.next();
    });
    let started: unknown;
    try {
      started = this.d.handle(item.link, item.delivery.status);
    } finally {
      const address = item.address;
      if (address !== null) {
        this.running++;
        const done = () => {
          this.importing.delete(address);
          this.running--;
          if (!this.resting) this.next();
        };
        void Promise.resolve(started).then(done, done);
      }
    }
  }
}

/**
 * Sets up both roads once: the link event and the start-up query, whose first link is handled 400 ms
 * later. The shell also sends the start link as an event when the page begins to listen, so the query's
 * link and an event element with the same text count as one delivery: whichever comes first is handled,
 * the other skipped, once. The links go through one LinkQueue.
 */
export function start_link_delivery(d: DeliveryDeps): void {
  const queue = new LinkQueue(d);
  // The start link: undefined while the query is open, null when there is none.
  let startLink: string | null | undefined = undefined;
  let startHandled = false;
  let paired = false;
  const early = new Set<string>();

  d.listen(LINK_EVENT, (payload) => {
    if (!Array.isArray(payload)) return;
    const links: string[] = [];
    for (const el of payload) {
      if (typeof el !== "string" || !el.startsWith(SCHEME)) continue;
      if (!paired && startHandled && el === startLink) {
        paired = true;
        continue;
      }
      if (!paired && !startHandled && startLink !== null) early.add(el);
      links.push(el);
    }
    queue.add(links);
  });

  d.get_current().then(
    (links) => {
      if (!Array.isArray(links) || links.length === 0 || typeof links[0] !== "string") {
        startLink = null;
        early.clear();
        return;
      }
      const link = links[0] as string;
      startLink = link;
      setTimeout(() => {
        startHandled = true;
        if (!paired && early.has(link)) {
          paired = true;
        } else {
          queue.add([link]);
        }
        early.clear();
      }, START_LINK_DELAY_MS);
    },
    () => {
      startLink = null;
      early.clear();
    },
  );
}
