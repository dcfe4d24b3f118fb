// What the tray and the desktop notifications say about the connection: the tray's four texts for a status,
// and the notice of a change of status while the window does not have the focus.
import type { Lang, TextKey } from "../core/texts";
import type { Invoke } from "../native/commands";
import { shown_name } from "../core/server_list";
import type { ConnectionStatus } from "./connection";

export const NO_SPEED = "↓ —   ↑ —";
export const NOTIFY_TITLE = "QUORVATIDE";

export interface TrayTexts {
  status: string;
  server: string;
  speed: string;
  toggle: string;
}

const NOTICES = {
  connected: { ru: "Подключено · ", en: "Connected · " },
  disconnected: { ru: "Отключено", en: "Disconnected" },
  lost: { ru: "Соединение потеряно", en: "Connection lost" },
} as const;

/** The tray's texts; `server` is the server's name, none for Auto. */
export function tray_texts(
  status: ConnectionStatus,
  server: string | undefined,
  speed: string,
  t: (k: TextKey) => string,
): TrayTexts {
  const line = {
    connected: "🟢  " + t("statusProtected"),
    connecting: "🟡  " + t("statusConnecting"),
    error: "🔴  " + t("statusError"),
    disconnected: "⚪  " + t("statusUnprotected"),
  }[status];
  const toggle = status === "connecting" ? t("cancel") : status === "disconnected" ? t("connect") : t("disconnect");
  return {
    status: line,
    server: shown_name(server ?? t("autoBest")),
    speed: status === "connected" ? speed : NO_SPEED,
    toggle,
  };
}

/** The notification body for a change of status, or null when the change is not announced. */
export function status_notice(
  prev: ConnectionStatus,
  next: ConnectionStatus,
  lang: Lang,
  server: string | undefined,
): string | null {
  if (next === "connected" && prev !== "connected") return NOTICES.connected[lang] + shown_name(server ?? "VPN");
  if (next === "disconnected" && (prev === "connected" || prev === "connecting")) return NOTICES.disconnected[lang];
  if (next === "error" && prev === "connected") return NOTICES.lost[lang];
  return null;
}

/** Sends the tray its texts; the page asks again on every change of its list, the tray hears only news. */
export class TraySender {
  private sent = "";

  constructor(private readonly invoke: Invoke) {}

  send({ status, server, speed, toggle }: TrayTexts): void {
    const key = JSON.stringify([status, server, speed, toggle]);
    if (key === this.sent) return;
    this.sent = key;
    this.invoke("update_tray", { status, server, speed, toggleLabel: toggle }).catch(() => {});
  }
}
