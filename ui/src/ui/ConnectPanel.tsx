// The connecting part of the connection screen: the kill-switch banner, the big round button and the
// status line. They show the controller's state and hand every action back to it.
import { tr, type Lang, type TextKey } from "../core/texts";
import type { ConnectionController, ConnectionStatus } from "../state/connection";
import "./connect.css";

const STATUS_TEXT: Record<ConnectionStatus, TextKey> = {
  disconnected: "statusUnprotected",
  connecting: "statusConnecting",
  connected: "statusProtected",
  error: "statusError",
};

export function status_text(lang: Lang, status: ConnectionStatus): string {
  return tr(lang, STATUS_TEXT[status]);
}

function ShieldIcon({ mark }: { mark: "check" | "alert" }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width="44"
      height="44"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      aria-hidden="true"
    >
      <path d="M12 2.5 4 5.5v6c0 5 3.4 8.9 8 10 4.6-1.1 8-5 8-10v-6l-8-3Z" stroke-linejoin="round" />
      {mark === "check" ? (
        <path d="m8.5 12 2.5 2.5 4.5-5" stroke-linecap="round" stroke-linejoin="round" />
      ) : (
        <path d="M12 7.5v5.5M12 16.5v.01" stroke-linecap="round" />
      )}
    </svg>
  );
}

function PowerIcon() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="44"
      height="44"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      aria-hidden="true"
    >
      <path d="M12 3v8" stroke-linecap="round" />
      <path d="M6.3 6.8a8 8 0 1 0 11.4 0" stroke-linecap="round" />
    </svg>
  );
}

export function KillSwitchBanner({ c, lang }: { c: ConnectionController; lang: Lang }) {
  if (!c.killSwitchBanner) return null;
  return (
    <div class="ks-banner" role="alert" data-testid="ks-banner">
      <span class="ks-icon">
        <ShieldIcon mark="alert" />
      </span>
      <div class="ks-body">
        <div class="ks-title">{tr(lang, "ksBannerTitle")}</div>
        <div class="ks-text">{tr(lang, "ksBannerText")}</div>
      </div>
      <button class="ks-reconnect" onClick={() => void c.connect_node()}>
        {tr(lang, "ksReconnect")}
      </button>
    </div>
  );
}

export function RoundButton({ c, lang }: { c: ConnectionController; lang: Lang }) {
  const s = c.status;
  return (
    <button class="power-btn" data-s={s} aria-label={status_text(lang, s)} onClick={() => c.toggle_connection()}>
      <span class="power-ring" />
      <span class="power-core">
        {s === "disconnected" && <PowerIcon />}
        {s === "connecting" && <span class="power-spin" />}
        {s === "connected" && <ShieldIcon mark="check" />}
        {s === "error" && <ShieldIcon mark="alert" />}
      </span>
    </button>
  );
}

export function StatusLine({ c, lang }: { c: ConnectionController; lang: Lang }) {
  return (
    <div class="status-line" data-s={c.status} data-testid="status-line">
      {status_text(lang, c.status)}
    </div>
  );
}
