// The subscription and server records as the page keeps them, and the readers of what a provider serves:
// panel JSON, lists of complete xray configurations, JSON lists of share links, and plain or base64 link
// lists with comment directives. Pure: the download itself is the caller's.
import { is_share_link, share_link_to_node, xray_config_to_node } from "./links";
import { is_object, type JsonObject, type Node } from "./node";
import { decode_base64_text, forgiving_base64_decode, leading_int } from "./text";

/** Traffic figures as they were when the subscription was last read. */
export type TrafficInfo = {
  used: number;
  total: number;
  expire: number;
  leftDays?: number;
  usagePercent?: number;
  label: string;
};

export type Story = {
  preview: string;
  title?: string;
  frames: string[];
  link?: string;
};

/** What a subscription's content gives; a field carried as undefined clears the stored one on refresh. */
export type SubscriptionFields = {
  profileTitle?: string | null;
  userInfo?: string | null;
  traffic?: TrafficInfo | null;
  logoUrl?: string | null;
  subscriptionPage?: string | null;
  publicWeb?: string | null;
  supportTg?: string | null;
  botUrl?: string | null;
  updateInterval?: number | null;
  announce?: string | null;
  announcement?: string | null;
  announcementImage?: string | null;
  theme?: string | null;
  autoServer?: boolean | null;
  routing?: string | null;
  stories?: Story[] | null;
  cabinetUrl?: string | null;
  deviceLimit?: number | null;
  nodes: Node[];
};

export type Subscription = SubscriptionFields & {
  id: string;
  /** Exactly the imported text, untrimmed: the key by which a re-import finds its entry. */
  url: string;
  addedAt: number;
  customTitle?: string;
};

/** The download's result (every value but `body` may be null). */
export type SubscriptionData = {
  body: string;
  profile_title?: string | null;
  profile_logo?: string | null;
  user_info?: string | null;
  support_url?: string | null;
  web_page_url?: string | null;
  public_url?: string | null;
  bot_url?: string | null;
  update_interval?: string | null;
  announce?: string | null;
  announcement?: string | null;
  announcement_image?: string | null;
  theme?: string | null;
  autoserver?: string | null;
  routing?: string | null;
  stories?: string | null;
  cabinet_url?: string | null;
};

export class ParseError extends Error {}

export const NO_PROTOCOLS = "No valid protocols found";

/** One of `count` equal shares of a link list's links, numbered from 0, for readings that run side by side. */
export type Share = { index: number; count: number };

/** A fresh subscription id: a random UUID where the platform has one, else "sub-" with time and chance. */
export function new_subscription_id(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  return `sub-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

/** The trimmed lines of a text that pass the share-link scheme test. */
export function find_share_links(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter(is_share_link);
}

/** A provider value in its "base64:" form is decoded; anything else comes back as it is. */
export function decode_base64_form(v: string | null | undefined): string | undefined {
  if (typeof v !== "string") return undefined;
  return /^base64:/i.test(v) ? decode_base64_text(v.slice(7)) : v;
}

const UNITS = ["Б", "КБ", "МБ", "ГБ", "ТБ", "ПБ"];

/** A byte count with Russian units on base 1024. */
export function format_bytes(count: number | null | undefined): string {
  if (typeof count !== "number" || !(count > 0)) return "0 Б";
  let i = 0;
  while (i < UNITS.length - 1 && count >= 1024 ** (i + 1)) i++;
  const v = count / 1024 ** i;
  return `${i === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[i]}`;
}

/** The traffic line; Russian whatever the page's language, the date in the page's time zone. */
export function traffic_label(used: number, total: number, expire: number): string {
  let label = "Трафик: " + format_bytes(used);
  if (total > 0) label += " / " + format_bytes(total);
  if (expire > 0)
    label += " | До " + new Date(expire * 1000).toLocaleDateString("ru-RU", { day: "numeric", month: "short" });
  return label;
}

/** Reads a subscription user-info text ("upload=…; download=…; total=…; expire=…"). */
export function parse_user_info(text: unknown): TrafficInfo | undefined {
  if (typeof text !== "string") return undefined;
  const values = new Map<string, string>();
  for (const raw of text.split(";")) {
    const parts = raw.trim().split("=");
    const name = parts[0]!.toLowerCase();
    const value = parts[1];
    if (name === "" || value === undefined || value === "") continue;
    values.set(name, value);
  }
  const num = (k: string) => {
    const n = leading_int(values.get(k));
    return Number.isNaN(n) ? 0 : n;
  };
  const used = num("upload") + num("download");
  const total = num("total");
  const expire = num("expire");
  // Built in the order the record is stored: figures, then days and percentage, then the label.
  const info = { used, total, expire } as TrafficInfo;
  if (expire !== 0) {
    const now = Math.floor(Date.now() / 1000);
    info.leftDays = Math.max(0, Math.ceil((expire - now) / 86400));
  }
  if (total !== 0) info.usagePercent = (used / total) * 100;
  info.label = traffic_label(used, total, expire);
  return info;
}

/** The refresh interval in hours; undefined when it is 0 or does not start with a number. */
export function parse_update_interval(v: string | null | undefined): number | undefined {
  const n = leading_int(v);
  return Number.isNaN(n) || n === 0 ? undefined : n;
}

/** Whether the page picks the server itself; undefined when the provider does not say. */
export function parse_auto_server(v: string | null | undefined): boolean | undefined {
  if (typeof v !== "string") return undefined;
  return v.toLowerCase() !== "false";
}

/** The provider's stories, or undefined when nothing usable was found. */
export function parse_stories(text: string | null | undefined): Story[] | undefined {
  if (typeof text !== "string" || text === "") return undefined;
  let s = text.trim().replace(/^base64:/i, "");
  if (!s.startsWith("[") && !s.startsWith("{")) s = decode_base64_text(s);
  let list: unknown;
  try {
    list = JSON.parse(s);
  } catch {
    return undefined;
  }
  if (!Array.isArray(list)) return undefined;
  const stories: Story[] = [];
  for (const el of list) {
    if (el === null || el === undefined) continue;
    const e = is_object(el) ? el : {};
    const frames = Array.isArray(e.images)
      ? e.images.filter((f): f is string => typeof f === "string" && f !== "")
      : typeof e.image === "string" && e.image !== ""
        ? [e.image]
        : [];
    const preview = typeof e.preview === "string" && e.preview !== "" ? e.preview : frames[0];
    if (!preview || frames.length === 0) continue;
    // Keys in the record's own order (preview, title, frames, link): the list is stored as written.
    const link = typeof e.link === "string" && e.link !== "" ? e.link : e.url;
    stories.push({
      preview,
      ...(typeof e.title === "string" ? { title: e.title } : {}),
      frames,
      ...(typeof link === "string" && link !== "" ? { link } : {}),
    });
  }
  return stories.length > 0 ? stories : undefined;
}

// Every field that comes from the response headers, as the list formats and panel JSON start from them.
function header_fields(data: SubscriptionData): Omit<SubscriptionFields, "nodes"> {
  const text = (v: string | null | undefined) => (typeof v === "string" ? v : undefined);
  return {
    profileTitle: decode_base64_form(data.profile_title),
    userInfo: undefined,
    traffic: undefined,
    logoUrl: text(data.profile_logo),
    subscriptionPage: text(data.web_page_url),
    publicWeb: text(data.public_url),
    supportTg: text(data.support_url),
    botUrl: text(data.bot_url),
    updateInterval: parse_update_interval(data.update_interval),
    announce: decode_base64_form(data.announce),
    announcement: decode_base64_form(data.announcement),
    announcementImage: text(data.announcement_image),
    theme: text(data.theme),
    autoServer: parse_auto_server(data.autoserver),
    routing: text(data.routing),
    stories: parse_stories(data.stories),
    cabinetUrl: text(data.cabinet_url),
  };
}

function with_user_info(fields: Omit<SubscriptionFields, "nodes">, info: TrafficInfo | undefined) {
  fields.traffic = info;
  fields.userInfo = info?.label;
}

const is_usable = (n: Node) => n.type !== "unknown";

function usable(nodes: Node[]): Node[] {
  return nodes.filter(is_usable);
}

// ---------------------------------------------------------------------------------------------------------
// Panel JSON

function is_panel(v: unknown): v is JsonObject {
  return is_object(v) && (Array.isArray(v.links) || "isFound" in v || Boolean(v.user));
}

// A panel value that is an object or a list (or null) counts as absent: it is neither a number nor a text.
function scalar(v: unknown): unknown {
  return typeof v === "object" ? undefined : v;
}

function first_present(o: JsonObject, keys: string[]): unknown {
  for (const k of keys) if (scalar(o[k]) !== undefined) return o[k];
  return undefined;
}

function as_number(v: unknown): number {
  const n = Number(v);
  return Number.isNaN(n) ? 0 : n;
}

function panel_fields(data: SubscriptionData, panel: JsonObject): SubscriptionFields {
  const user = is_object(panel.user) ? panel.user : {};
  const used = as_number(
    first_present(user, ["usedTrafficBytes", "lifetimeUsedTrafficBytes", "lifetimeTrafficUsedBytes"]) ?? 0,
  );
  const quota = as_number(first_present(user, ["trafficLimitBytes"]) ?? 0);
  let expire = 0;
  const expireAt = scalar(user.expireAt);
  const daysLeft = scalar(user.daysLeft);
  if (expireAt !== undefined && expireAt !== null && expireAt !== "" && expireAt !== 0) {
    const ms = new Date(expireAt as string).getTime();
    expire = Number.isNaN(ms) ? 0 : Math.floor(ms / 1000);
  } else if (daysLeft !== undefined) {
    expire = Math.floor(Date.now() / 1000) + Number(daysLeft) * 86400;
  }
  const fields = header_fields(data);
  with_user_info(fields, parse_user_info(`upload=0; download=${used}; total=${quota}; expire=${expire}`));

  const links = (Array.isArray(panel.links) ? panel.links : []).filter(
    (l): l is string => typeof l === "string" && l.trim() !== "",
  );
  const nodes = usable(links.map((l, i) => share_link_to_node(l, String(i))));
  if (links.length > 0 && nodes.length === 0) throw new ParseError(NO_PROTOCOLS);

  const limit = first_present(user, ["hwidDeviceLimit", "deviceLimit", "hwid_device_limit"]);
  const limitNumber = limit === undefined ? NaN : Number(limit);
  return {
    ...fields,
    subscriptionPage:
      fields.subscriptionPage ?? (typeof panel.subscriptionUrl === "string" ? panel.subscriptionUrl : undefined),
    deviceLimit: limitNumber > 0 ? limitNumber : undefined,
    nodes,
  };
}

// ---------------------------------------------------------------------------------------------------------
// Link lists

const DIRECTIVES: Array<[string[], keyof SubscriptionFields]> = [
  [["profile-title:"], "profileTitle"],
  [["profile-logo:", "profile-icon:", "logo:"], "logoUrl"],
  [["profile-subscription-page:", "profile-web:"], "subscriptionPage"],
  [["profile-public-url:", "profile-url:"], "publicWeb"],
  [["profile-bot-url:", "profile-bot:"], "botUrl"],
  [["profile-tg:", "profile-telegram:", "support-tg:"], "supportTg"],
];

const PICTURE = /https?:\/\/[^\s"'<>]+?\.(?:png|jpg|jpeg|webp|ico|svg)(?:\?[^\s"'<>]*)?/i;
/** The body's text: decoded when it is one base64 block longer than 20 characters, else as received. */
function link_list_text(body: string): string {
  const c = body.trim().replace(/\s+/g, "");
  // The decoder refuses any other letter than [A-Za-z0-9+/=_-], so it is the alphabet's test as well.
  if (c.length > 20) {
    const bytes = forgiving_base64_decode(c);
    if (bytes) return new TextDecoder().decode(bytes);
  }
  return body;
}

function link_list_fields(
  data: SubscriptionData,
  onRead?: (nodes: readonly Node[]) => void,
  share?: Share,
): SubscriptionFields {
  const fields = header_fields(data);
  with_user_info(fields, data.user_info == null ? undefined : parse_user_info(data.user_info));
  // Split at "\n" alone: the trim takes a line's "\r" as well, more cheaply than a pattern split.
  const lines = link_list_text(data.body)
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
  const candidates: string[] = [];
  for (const line of lines) {
    const comment = line.startsWith("#") || line.startsWith(";");
    if (comment) {
      const text = line.slice(1).trim();
      const lower = text.toLowerCase();
      const hit = DIRECTIVES.find(([prefixes]) => prefixes.some((p) => lower.startsWith(p)));
      if (hit) {
        const value = text.slice(text.indexOf(":") + 1).trim();
        (fields as Record<string, unknown>)[hit[1]] = hit[1] === "profileTitle" ? decode_base64_form(value) : value;
      }
    } else {
      candidates.push(line);
    }
    if (!fields.logoUrl) {
      const m = PICTURE.exec(line);
      if (m) fields.logoUrl = m[0];
    }
  }
  const n = candidates.length;
  const from = share ? Math.floor((n * share.index) / share.count) : 0;
  const to = share ? Math.floor((n * (share.index + 1)) / share.count) : n;
  const nodes: Node[] = [];
  for (let i = from; i < to; i++) {
    const node = share_link_to_node(candidates[i]!, String(i));
    if (!is_usable(node)) continue;
    nodes.push(node);
    onRead?.(nodes);
  }
  if (to > from && nodes.length === 0) throw new ParseError(NO_PROTOCOLS);
  return { ...fields, nodes };
}

// ---------------------------------------------------------------------------------------------------------

/**
 * Reads one download's result; throws a ParseError with the message when it holds no usable content.
 * `onRead` sees the servers of a link list as they are read (the array the result carries, growing), so
 * that a caller can pass them on while the rest are read.
 *
 * With a `share`, a link list's servers are read from that share of its links only, and the reading fails
 * with NO_PROTOCOLS when the share holds links but none is usable: the whole reading is the shares' servers
 * in order, and fails with NO_PROTOCOLS when none has a server and one failed so. Every other format is read
 * whole, and only the first share keeps its servers.
 */
export function parse_subscription_response(
  data: SubscriptionData,
  onRead?: (nodes: readonly Node[]) => void,
  share?: Share,
): SubscriptionFields {
  const whole = read_json_formats(data);
  if (whole) return share && share.index > 0 ? { ...whole, nodes: [] } : whole;
  return link_list_fields(data, onRead, share);
}

// The formats read whole: panel JSON, xray configurations and JSON lists of links; undefined for a link list.
function read_json_formats(data: SubscriptionData): SubscriptionFields | undefined {
  const body = typeof data.body === "string" ? data.body : "";
  if (body.trim() === "") throw new ParseError("Subscription returned empty content");
  const b = body.trim();
  let json: unknown;
  let parsed = false;
  if (b.startsWith("{") || b.startsWith("[")) {
    try {
      json = JSON.parse(b);
      parsed = true;
    } catch {
      parsed = false;
    }
  }
  if (parsed && b.startsWith("{") && is_panel(json)) return panel_fields(data, json);

  if (parsed) {
    const list: unknown[] = Array.isArray(json) ? json : [json];
    const fields = header_fields(data);
    with_user_info(fields, data.user_info == null ? undefined : parse_user_info(data.user_info));
    if (list.length > 0 && list.some((e) => is_object(e) && Array.isArray(e.outbounds))) {
      const made = list.map((e, i) => xray_config_to_node(e, String(i))).filter((n): n is Node => n !== undefined);
      // A list none of whose configurations gives a server (none readable, or none with a main outbound) is
      // refused as an unusable link list is, not imported empty.
      if (made.length === 0) throw new ParseError(NO_PROTOCOLS);
      const good = usable(made);
      return { ...fields, nodes: good.length > 0 ? good : made };
    }
    if (list.length > 0 && list.every((e) => typeof e === "string")) {
      const kept = (list as string[]).map((e) => e.trim()).filter(is_share_link);
      if (kept.length > 0) {
        const nodes = usable(kept.map((l, i) => share_link_to_node(l, String(i))));
        if (nodes.length === 0) throw new ParseError(NO_PROTOCOLS);
        return { ...fields, nodes };
      }
    }
  }
  return undefined;
}
