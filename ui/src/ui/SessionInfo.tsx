// The lines under the round button: the sub line (the server in use with its latency and the session
// timer, else a hint for the status) and the speeds while connected.
import { useEffect, useState } from "preact/hooks";
import { parse_flag_prefix } from "../core/flags";
import { session_time_text, shown_name } from "../core/server_list";
import { format_bytes } from "../core/subscription";
import { type Node } from "../core/node";
import { tr, type Lang, type TextKey } from "../core/texts";
import type { ConnectionController, ConnectionStatus } from "../state/connection";
import { Flag } from "./Flag";

/** The time since `start`, advancing once a second while the page is visible. */
export function useSessionTime(start: number | null): string | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (start === null) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const run = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (document.visibilityState === "hidden") return;
      setNow(Date.now());
      timer = setInterval(() => setNow(Date.now()), 1000);
    };
    run();
    document.addEventListener("visibilitychange", run);
    return () => {
      if (timer !== null) clearInterval(timer);
      document.removeEventListener("visibilitychange", run);
    };
  }, [start]);
  return start === null ? null : session_time_text(now - start);
}

const HINT: Record<ConnectionStatus, TextKey> = {
  disconnected: "tapConnect",
  connecting: "connectingHint",
  error: "errorHint",
  connected: "tapDisconnect",
};

export function SubLine({ c, lang, server }: { c: ConnectionController; lang: Lang; server: Node | null }) {
  const timer = useSessionTime(c.status === "connected" ? c.sessionStart : null);
  if (c.status !== "connected" || !server) {
    return (
      <div class="sub-line" data-testid="sub-line">
        {tr(lang, HINT[c.status])}
      </div>
    );
  }
  const { code, label } = parse_flag_prefix(shown_name(server.name));
  const ms = server.pingMs;
  return (
    <div class="sub-line on" data-testid="sub-line">
      <Flag code={code} />
      <span class="sl-label">{label}</span>
      {typeof ms === "number" && ms > 0 && <span>{` · ${ms} ms`}</span>}
      {timer !== null && (
        <>
          <span class="sl-sep">·</span>
          <span class="sl-timer" data-testid="session-timer">
            {timer}
          </span>
        </>
      )}
    </div>
  );
}

export function Speeds({ c }: { c: ConnectionController }) {
  if (c.status !== "connected") return null;
  const { up, down, upSpeed, downSpeed } = c.shown;
  const speed = (v: number) => `${format_bytes(Math.max(0, Math.round(v)))}/s`;
  return (
    <div class="speeds" data-testid="speeds">
      <span class="speed-chip">↓ {speed(downSpeed)}</span>
      <span class="speed-chip">↑ {speed(upSpeed)}</span>
      <span class="speed-chip total">{format_bytes(down + up)}</span>
    </div>
  );
}
