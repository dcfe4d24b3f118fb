// The frame around the screens: the sidebar from 900 pixels up, the header and the floating tab bar below.
import { useState } from "preact/hooks";
import { shown_title } from "../core/sub_view";
import type { Subscription } from "../core/subscription";
import type { TextKey } from "../core/texts";
import { isWebAddress } from "../core/urls";
import brandIcon from "../assets/brand-icon.png";
import { useApp, useHolder } from "./app_context";
import { IconGear, IconHome, IconLayers, IconUser } from "./icons";

export type Screen = "dashboard" | "profiles" | "cabinet" | "settings";

// Only http(s) pictures load; anything else counts as failed and shows the fall-back.
function Logo(props: { url?: string | null; fallback: preact.ComponentChildren; class: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const url = props.url;
  if (!isWebAddress(url) || failed === url) return <>{props.fallback}</>;
  return <img class={props.class} src={url} alt="" referrerpolicy="no-referrer" onError={() => setFailed(url)} />;
}

const BrandIcon = ({ cls }: { cls: string }) => <img class={cls} src={brandIcon} alt="QUORVATIDE" />;

const subTitle = (s: Subscription | null | undefined) => shown_title(s, null);

function daysLeft(s: Subscription | null | undefined): number | null {
  const d = s?.traffic?.leftDays;
  return typeof d === "number" ? d : null;
}

export function Sidebar(props: { screen: Screen; onScreen: (s: Screen) => void }) {
  const app = useApp();
  useHolder(app.subs, app.conn, app.prefs);
  const t = app.prefs.t;
  const active = app.active();
  const status = app.conn.status;
  const hasCabinet = app.has_panel();
  const nav: Array<[Screen, TextKey, () => preact.JSX.Element]> = [
    ["dashboard", "dashboard", IconHome],
    ["profiles", "profiles", IconLayers],
    ...(hasCabinet ? [["cabinet", "cabinet", IconUser] as [Screen, TextKey, () => preact.JSX.Element]] : []),
    ["settings", "settings", IconGear],
  ];
  return (
    <aside class="sidebar" data-testid="sidebar">
      <div class="brand">
        <div class="brand-logo">
          <Logo url={active?.logoUrl} class="brand-img" fallback={<BrandIcon cls="brand-img" />} />
        </div>
        <div class="brand-text">
          <div class="brand-title">{subTitle(active) ?? "QUORVATIDE"}</div>
          <div class="brand-sub">via QUORVATIDE</div>
        </div>
        <span class={`status-dot${status === "connected" ? " lit" : ""}`} data-testid="brand-status" />
      </div>
      <nav class="nav">
        {nav.map(([screen, key, Icon]) => (
          <button
            class={`nav-item${props.screen === screen ? " active" : ""}`}
            aria-current={props.screen === screen ? "page" : undefined}
            onClick={() => props.onScreen(screen)}
          >
            <Icon />
            <span>{t(key)}</span>
          </button>
        ))}
      </nav>
      <div class="sidebar-heading">{t("subscriptions")}</div>
      <div class="sub-rows">
        {app.subs.list().map((s) => {
          const title = subTitle(s);
          const days = daysLeft(s);
          const letter = title ? Array.from(title)[0].toUpperCase() : "?";
          return (
            <button
              class={`sub-row${s.id === active?.id ? " active" : ""}`}
              onClick={() => {
                app.pick(s.id);
                props.onScreen("dashboard");
              }}
            >
              <span class="sub-row-logo">
                <Logo url={s.logoUrl} class="sub-row-img" fallback={<span class="sub-row-letter">{letter}</span>} />
              </span>
              <span class="sub-row-title">{title ?? "—"}</span>
              <span class={`sub-dot${s.id === active?.id ? "" : " warn"}`} />
              {days !== null && (
                <span class="sub-row-days">
                  {days} {t("days")}
                </span>
              )}
            </button>
          );
        })}
      </div>
      <button class="add-sub" onClick={() => app.importBox.show()}>
        {"+ " + t("addSub")}
      </button>
    </aside>
  );
}

export function NarrowHeader() {
  const app = useApp();
  useHolder(app.subs, app.conn, app.prefs);
  const active = app.active();
  const days = daysLeft(active);
  return (
    <header class="narrow-header" data-testid="narrow-header">
      <Logo url={active?.logoUrl} class="narrow-logo" fallback={<BrandIcon cls="narrow-logo" />} />
      <span class="narrow-title">{subTitle(active) ?? "QUORVATIDE"}</span>
      {days !== null && (
        <span class="chip">
          <span class={`status-dot${app.conn.status === "connected" ? " lit" : " dim"}`} />
          {days} {app.prefs.t("days")}
        </span>
      )}
    </header>
  );
}

export function TabBar(props: { screen: Screen; onScreen: (s: Screen) => void }) {
  const app = useApp();
  const t = app.prefs.t;
  const tabs: Array<[Screen, TextKey, () => preact.JSX.Element]> = [
    ["dashboard", "dashboard", IconHome],
    ["profiles", "subscriptions", IconLayers],
    ...(app.has_panel() ? [["cabinet", "cabinet", IconUser] as [Screen, TextKey, () => preact.JSX.Element]] : []),
    ["settings", "settings", IconGear],
  ];
  return (
    <nav class="tabbar" data-testid="tabbar">
      {tabs.map(([screen, key, Icon]) => (
        <button
          class={`tab${props.screen === screen ? " active" : ""}`}
          aria-current={props.screen === screen ? "page" : undefined}
          onClick={() => props.onScreen(screen)}
        >
          <Icon />
          <span>{t(key)}</span>
        </button>
      ))}
    </nav>
  );
}
