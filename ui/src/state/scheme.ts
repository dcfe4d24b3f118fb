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
function toggle_from(status: ConnectionStatus, d: SchemeDeps): void {
  if (!d.any() || status === d.status()) {
    d.toggle_connection();
    return;
  }
  if (status === "connecting") void d.cancel_connection();
  else if (status === "connected" || status === "error") void d.disconnect_all();
  else void d.connect_node();
}

/** Runs one link's action. `status` is the status when its delivery arrived. */
export function handle_scheme_url(link: string, d: SchemeDeps, status: ConnectionStatus = d.status()): void {
  const body = link.startsWith(SCHEME) ? link.slice(SCHEME.length) : link;
  const [word, rest] = split_first(body);
  switch (word.toLowerCase()) {
    case "connect":
    case "open": {
      const raw = rest.split(/[/?]/, 1)[0];
      let id: string | null = null;
      if (rest !== "") {
        try {
          id = decodeURIComponent(raw);
        } catch {
          return; // a broken escape: the link does nothing
        }
      }
      const node = id === null ? undefined : d.active()?.nodes.find((n) => n.id === id);
      if (node) {
        // Selected directly: choosing from the list would also measure it and connect a second time.
        d.select(node.id);
        void d.connect_node(node);
      } else if (status !== "connected" && status !== "connecting") {
        void d.connect_node();
      }
      return;
    }
    case "disconnect":
    case "close":
      void d.disconnect_all();
      return;
    case "toggle":
      toggle_from(status, d);
      return;
    case "add":
    case "import":
    case "sub":
      if (rest !== "") void d.import_and_activate(repair_address(rest));
      return;
    case "routing": {
      const [sub, profile] = split_first(rest);
      const action = sub.toLowerCase();
      if (action === "add" || action === "onadd") d.add_routing_from_link(profile);
      else if (action === "off") d.routing_off();
      return;
    }
    default:
      if (body !== "") void d.import_and_activate(repair_address(body));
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
  handle(link: string, status: ConnectionStatus): void;
  status(): ConnectionStatus;
}

/**
 * Sets up both roads once: the link event and the start-up query, whose first link is handled 400 ms
 * later. The shell also sends the start link as an event when the page begins to listen, so the query's
 * link and an event element with the same text count as one delivery: whichever comes first is handled,
 * the other skipped, once.
 */
export function start_link_delivery(d: DeliveryDeps): void {
  // The start link: undefined while the query is open, null when there is none.
  let startLink: string | null | undefined = undefined;
  let startHandled = false;
  let paired = false;
  const early = new Set<string>();

  d.listen(LINK_EVENT, (payload) => {
    if (!Array.isArray(payload)) return;
    const status = d.status();
    for (const el of payload) {
      if (typeof el !== "string" || !el.startsWith(SCHEME)) continue;
      if (!paired && startHandled && el === startLink) {
        paired = true;
        continue;
      }
      if (!paired && !startHandled && startLink !== null) early.add(el);
      d.handle(el, status);
    }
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
          d.handle(link, d.status());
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
