// What the subscription screens show, worked out apart from drawing: the traffic line and bar, the chips,
// the provider's link buttons, the notice, the announcement, renaming and deleting, and moving through
// stories.
import { shown_name, SHOWN_TEXT_MAX } from "./server_list";
import { isOutsideLink } from "./urls";
import { decode_base64_form, format_bytes, type Story, type Subscription, type TrafficInfo } from "./subscription";
import type { Lang, TextKey } from "./texts";

type T = (k: TextKey) => string;

/**
 * The title the screens show: the user's own, else the provider's (a pasted link's is its first server's
 * name), cut as long server names are; `none` without either.
 */
export function shown_title<N = string>(
  s: Pick<Subscription, "customTitle" | "profileTitle"> | null | undefined,
  none: N | string = "—",
): string | N {
  const title = s?.customTitle || s?.profileTitle;
  return title ? shown_name(title) : none;
}

export interface TrafficView {
  used: string;
  /** "/ 100.0 ГБ", or "из ∞" / "of ∞" without a quota. */
  limit: string;
  /** "до 16.12.2026" / "until 12/16/2026", or null without an expiry. */
  until: string | null;
  /** The bar, only with a quota. */
  bar: { width: number; danger: boolean } | null;
}

export function traffic_view(traffic: TrafficInfo, lang: Lang): TrafficView {
  const total = traffic.total;
  const percent =
    typeof traffic.usagePercent === "number" ? traffic.usagePercent : total > 0 ? (traffic.used / total) * 100 : 0;
  const limit = total > 0 ? "/ " + format_bytes(total) : lang === "ru" ? "из ∞" : "of ∞";
  const until =
    traffic.expire > 0
      ? `${lang === "ru" ? "до" : "until"} ${new Date(traffic.expire * 1000).toLocaleDateString(lang === "ru" ? "ru-RU" : "en-US")}`
      : null;
  return {
    used: format_bytes(traffic.used),
    limit,
    until,
    bar: total > 0 ? { width: Math.max(3, Math.min(100, percent)), danger: percent > 90 } : null,
  };
}

export interface ChipView {
  title: string;
  /** Amber from seven days left down. */
  warn: boolean;
  days: number | null;
}

export function chip_view(s: Subscription): ChipView {
  const d = s.traffic?.leftDays;
  const days = typeof d === "number" ? d : null;
  return { title: shown_title(s), warn: days !== null && days <= 7, days };
}

export interface LinkButton {
  key: string;
  label: string;
  url: string;
}

/** The provider's link buttons in their order; an address that is not http(s) counts as absent. */
export function link_buttons(s: Subscription, lang: Lang, t: T): LinkButton[] {
  const rows: Array<[string, unknown, string]> = [
    ["publicWeb", s.publicWeb, t("website")],
    ["botUrl", s.botUrl, t("bot")],
    ["subscriptionPage", s.subscriptionPage, t("subscription")],
    ["supportTg", s.supportTg, lang === "ru" ? "Поддержка" : "Support"],
  ];
  return rows.filter(([, url]) => isOutsideLink(url)).map(([key, url, label]) => ({ key, label, url: url as string }));
}

/** The card's notice, a "base64:" form decoded and cut as long texts are; empty when there is none. */
export function notice_text(announce: string | null | undefined): string {
  return shown_name(decode_base64_form(announce ?? undefined) ?? "", SHOWN_TEXT_MAX);
}

/** The announcement to show over everything, or null while there is none or it was dismissed. */
export function announcement_to_show(s: Subscription | null | undefined, dismissed: string | null): string | null {
  const text = s?.announcement;
  return typeof text === "string" && text !== "" && text !== dismissed ? text : null;
}

/** The rename field's first text, cut as titles are drawn, and the whole title it stands for. */
export interface RenamePrefill {
  shown: string;
  whole: string;
}

export function rename_prefill(s: Pick<Subscription, "customTitle" | "profileTitle"> | undefined): RenamePrefill {
  const whole = s?.customTitle || s?.profileTitle || "";
  return { shown: shown_name(whole), whole };
}

/** The title a save sets: the field's text, or the whole title while the field still holds its cut first text. */
export function renamed_title(field: string, prefill: RenamePrefill): string {
  return field === prefill.shown ? prefill.whole : field;
}

/** The list with one subscription's own title set to the text exactly (empty falls back to the provider's). */
export function rename_subscription(list: readonly Subscription[], id: string, text: string): Subscription[] {
  return list.map((s) => (s.id === id ? { ...s, customTitle: text } : s));
}

export interface AfterDelete {
  list: Subscription[];
  activeId: string | null;
  /** The chosen node goes with the active subscription. */
  clearChoice: boolean;
}

export function delete_subscription(list: readonly Subscription[], activeId: string | null, id: string): AfterDelete {
  const wasActive = activeId === id;
  return {
    list: list.filter((s) => s.id !== id),
    activeId: wasActive ? null : activeId,
    clearChoice: wasActive,
  };
}

// ---- stories ----

/** A frame is a video when its address ends in one of these extensions, before any query or fragment. */
export function is_video(url: string): boolean {
  return /\.(mp4|webm|mov|m4v|ogv)(?:[?#].*)?$/i.test(url);
}

export const PICTURE_MS = 6000;

/** A video this close to its length that sits still this long has ended, whether or not its player says so. */
export const VIDEO_END_SLACK_S = 0.5;
export const VIDEO_END_STALL_MS = 1500;

/**
 * Watches a playing video for an end its player never reports: some players stop a frame short of the length
 * and send no `ended` (a machine without an audio output is enough). Fed the position at each tick, it answers
 * true once the video has played, stands within the slack of its length and has not moved for the stall time.
 * A stall farther from the end is buffering and is waited out.
 */
export function end_stall_watch(): (time: number, duration: number, now: number) => boolean {
  let last = NaN;
  let since = 0;
  return (time, duration, now) => {
    if (time !== last) {
      last = time;
      since = now;
      return false;
    }
    const nearEnd = time > 0 && Number.isFinite(duration) && duration - time <= VIDEO_END_SLACK_S;
    return nearEnd && now - since >= VIDEO_END_STALL_MS;
  };
}

export interface StoryPos {
  story: number;
  frame: number;
}

/** The next place forward, or null when the viewer closes. */
export function story_forward(stories: readonly Story[], p: StoryPos): StoryPos | null {
  if (p.frame + 1 < (stories[p.story]?.frames.length ?? 0)) return { story: p.story, frame: p.frame + 1 };
  if (p.story + 1 < stories.length) return { story: p.story + 1, frame: 0 };
  return null;
}

/** The place back: the previous frame, else the previous story from its first frame, else where it is. */
export function story_back(p: StoryPos): StoryPos {
  if (p.frame > 0) return { story: p.story, frame: p.frame - 1 };
  if (p.story > 0) return { story: p.story - 1, frame: 0 };
  return p;
}

/** The seen set with one more preview, and its stored form. */
export function mark_seen(seen: readonly string[], preview: string): string[] {
  return seen.includes(preview) ? [...seen] : [...seen, preview];
}

// ---- clipboard ----

export interface ClipboardDeps {
  shellRead(): Promise<string>;
  shellWrite(text: string): Promise<unknown>;
  webRead?(): Promise<string>;
  webWrite?(text: string): Promise<unknown>;
}

/** The clipboard's text trimmed, or null when neither clipboard gives a text that is not blank. */
export async function read_clipboard(d: ClipboardDeps): Promise<string | null> {
  let text: unknown;
  try {
    text = await d.shellRead();
  } catch {
    try {
      text = d.webRead ? await d.webRead() : "";
    } catch {
      text = "";
    }
  }
  return typeof text === "string" && text.trim() !== "" ? text.trim() : null;
}

/** Writes the text to the shell's clipboard, else the web view's; whether one of them took it. */
export async function write_clipboard(d: ClipboardDeps, text: string): Promise<boolean> {
  try {
    await d.shellWrite(text);
    return true;
  } catch {
    if (!d.webWrite) return false;
    try {
      await d.webWrite(text);
      return true;
    } catch {
      return false;
    }
  }
}
