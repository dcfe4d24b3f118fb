// Reading a stored subscription list. The text in local storage or the key-value store may have been written
// by another version, edited by hand or damaged, so it is read as outside input: every field with its type,
// a field of the wrong type counted as absent, an entry that lacks its id, address or node list left out,
// and a server whose id an earlier server of its entry already has left out (the selection names a server
// by its id, so a later one with the same id could never be the one connected).
import { is_object, type JsonObject, type Node } from "./node";
import type { Story, Subscription, TrafficInfo } from "./subscription";

/**
 * The readable entries of a stored list; `dropped` counts what was left out: the entries that could not be
 * read and the servers whose id repeats an earlier one's, `repeated` the latter alone.
 */
export type StoredList = { list: Subscription[]; dropped: number; repeated: number };

const TEXT_FIELDS = [
  "profileTitle",
  "userInfo",
  "logoUrl",
  "subscriptionPage",
  "publicWeb",
  "supportTg",
  "botUrl",
  "announce",
  "announcement",
  "announcementImage",
  "theme",
  "routing",
  "cabinetUrl",
  "customTitle",
] as const;
const NUMBER_FIELDS = ["addedAt", "updateInterval", "deviceLimit"] as const;
const NODE_TEXTS = ["name", "address", "type", "transport", "rawLink"] as const;
const TRAFFIC_NUMBERS = ["used", "total", "expire", "leftDays", "usagePercent"] as const;
const NODE_OBJECTS = [
  "tavrin",
  "outbound",
  "providerDns",
  "providerRouting",
  "providerObservatory",
  "providerConfig",
] as const;

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// A node needs a text id (the selection names it); its other fields take their type or are absent. Keys the
// page does not know are kept as stored.
function read_node(v: unknown): Node | undefined {
  if (!is_object(v) || typeof v.id !== "string") return undefined;
  const node: JsonObject = { ...v };
  delete node.pingMs;
  for (const k of NODE_TEXTS) if (k in v && typeof v[k] !== "string") delete node[k];
  if ("port" in v && !isNumber(v.port)) delete node.port;
  for (const k of NODE_OBJECTS) if (k in v && !is_object(v[k])) delete node[k];
  return node as unknown as Node;
}

function read_traffic(v: unknown): TrafficInfo | undefined {
  if (!is_object(v)) return undefined;
  const info: JsonObject = { ...v };
  for (const k of TRAFFIC_NUMBERS) if (k in v && !isNumber(v[k])) delete info[k];
  if ("label" in v && typeof v.label !== "string") delete info.label;
  return info as unknown as TrafficInfo;
}

// A story needs its preview and at least one frame; a frame that is no text is left out.
function read_story(v: unknown): Story | undefined {
  if (!is_object(v) || typeof v.preview !== "string" || !Array.isArray(v.frames)) return undefined;
  const frames = v.frames.filter((f): f is string => typeof f === "string");
  if (frames.length === 0) return undefined;
  const story: JsonObject = { ...v, frames };
  for (const k of ["title", "link"]) if (k in v && typeof v[k] !== "string") delete story[k];
  return story as unknown as Story;
}

// The entry's readable servers, each id once (the first server with it); `repeated` counts the others.
function read_nodes(values: readonly unknown[], count: { repeated: number }): Node[] {
  const ids = new Set<string>();
  const nodes: Node[] = [];
  for (const v of values) {
    const node = read_node(v);
    if (node === undefined) continue;
    if (ids.has(node.id)) {
      count.repeated++;
      continue;
    }
    ids.add(node.id);
    nodes.push(node);
  }
  return nodes;
}

function read_entry(v: unknown, count: { repeated: number }): Subscription | undefined {
  if (!is_object(v)) return undefined;
  if (typeof v.id !== "string" || v.id === "" || typeof v.url !== "string" || !Array.isArray(v.nodes)) return undefined;
  const entry: JsonObject = { ...v };
  for (const k of TEXT_FIELDS) if (k in v && typeof v[k] !== "string") delete entry[k];
  for (const k of NUMBER_FIELDS) if (k in v && !isNumber(v[k])) delete entry[k];
  if ("autoServer" in v && typeof v.autoServer !== "boolean") delete entry.autoServer;
  if ("traffic" in v) {
    const traffic = read_traffic(v.traffic);
    if (traffic) entry.traffic = traffic;
    else delete entry.traffic;
  }
  if ("stories" in v) {
    const stories = Array.isArray(v.stories) ? v.stories.map(read_story).filter((s) => s !== undefined) : [];
    if (stories.length > 0) entry.stories = stories;
    else delete entry.stories;
  }
  entry.nodes = read_nodes(v.nodes, count);
  return entry as unknown as Subscription;
}

/** Reads a stored list's JSON value; anything but an array is an empty list with nothing dropped. */
export function read_stored_list(value: unknown): StoredList {
  if (!Array.isArray(value)) return { list: [], dropped: 0, repeated: 0 };
  const list: Subscription[] = [];
  const count = { repeated: 0 };
  for (const v of value) {
    const entry = read_entry(v, count);
    if (entry) list.push(entry);
  }
  return { list, dropped: value.length - list.length + count.repeated, repeated: count.repeated };
}

/**
 * The active id read beside a stored list: an id that names no entry (empty, unknown, any other value) is
 * none, and then the first entry is active, as after a first import. None for an empty list.
 */
export function read_active_id(list: readonly Pick<Subscription, "id">[], id: unknown): string | null {
  if (typeof id === "string" && list.some((s) => s.id === id)) return id;
  return list[0]?.id ?? null;
}
