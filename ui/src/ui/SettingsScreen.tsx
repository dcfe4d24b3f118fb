// The settings screen: one scrolling column of panels; every control writes its key at once.
import { useEffect, useState } from "preact/hooks";
import { SHELL_TEXTS, type TextKey } from "../core/texts";
import { resolve_provider_theme } from "../core/theme";
import type { SettingKey, Settings } from "../state/settings";
import type { InstalledApp } from "../native/commands";
import { useApp, useHolder } from "./app_context";
import { IconCheck } from "./icons";
import { Choice, Switch } from "./shared";

type T = (k: TextKey) => string;

function Row(props: {
  label: string;
  hint?: string;
  children?: preact.ComponentChildren;
  below?: preact.ComponentChildren;
}) {
  return (
    <div class="row">
      <div class="row-text">
        <div class="row-label">{props.label}</div>
        {props.hint && <div class="row-hint">{props.hint}</div>}
        {props.below}
      </div>
      {props.children}
    </div>
  );
}

function SwitchRow(props: {
  label: string;
  hint?: string;
  on: boolean;
  onChange: (v: boolean) => void;
  below?: preact.ComponentChildren;
}) {
  return (
    <Row label={props.label} hint={props.hint} below={props.below}>
      <Switch on={props.on} onChange={props.onChange} label={props.label} />
    </Row>
  );
}

function Panel(props: { heading?: string; children: preact.ComponentChildren; testid?: string }) {
  return (
    <section class="panel" data-testid={props.testid}>
      {props.heading && <h2 class="panel-heading">{props.heading}</h2>}
      <div class="panel-body">{props.children}</div>
    </section>
  );
}

function AppPicker(props: { t: T; apps: InstalledApp[]; selected: string[]; onChange: (v: string[]) => void }) {
  const { t, selected } = props;
  const [search, setSearch] = useState("");
  const needle = search.toLowerCase();
  const shown = props.apps.filter((a) => a.name.toLowerCase().includes(needle));
  return (
    <div class="app-picker" data-testid="app-picker">
      <div class="app-picker-head">
        <span class="row-label">
          {t("appsLabel")} <span class="count">{selected.length}</span>
        </span>
        {selected.length > 0 && (
          <button class="link-btn" onClick={() => props.onChange([])}>
            {t("clearAll")}
          </button>
        )}
      </div>
      <input
        class="input"
        type="search"
        placeholder={t("searchApp")}
        value={search}
        spellcheck={false}
        onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
      />
      <div class="app-list">
        {props.apps.length === 0 ? (
          <div class="app-loading">{t("appsLoading")}</div>
        ) : (
          shown.map((a) => {
            const on = selected.includes(a.exec);
            return (
              <button
                class={`app-row${on ? " on" : ""}`}
                role="checkbox"
                aria-checked={on}
                onClick={() => props.onChange(on ? selected.filter((x) => x !== a.exec) : [...selected, a.exec])}
              >
                <span class="app-name">{a.name}</span>
                <span class="app-check">{on && <IconCheck size={14} />}</span>
              </button>
            );
          })
        )}
      </div>
    </div>
  );
}

export function SettingsScreen() {
  const app = useApp();
  const { prefs, shell } = app;
  useHolder(app.settings, prefs, shell, app.subs);
  const s = app.settings.values;
  const set = <K extends SettingKey>(key: K, value: Settings[K]) => app.settings.set(key, value);
  const t = prefs.t;
  const lang = prefs.lang;
  const tun = s.tunnel_mode === "tun";
  const appsEmpty = shell.apps.length === 0;
  useEffect(() => {
    if (tun && appsEmpty) void shell.ask_apps();
  }, [tun]);
  const interval = app.active()?.updateInterval;
  const providerThemed = resolve_provider_theme(app.active()?.theme ?? null) !== null;

  return (
    <section class="screen settings" data-testid="screen-settings">
      <h1 class="screen-title">{t("settings")}</h1>

      <Panel heading={t("tunnelModeTitle")} testid="panel-tunnel">
        <Choice
          label={t("tunnelModeTitle")}
          value={s.tunnel_mode}
          options={[
            { value: "proxy", label: t("modeProxy") },
            { value: "tun", label: t("modeTun") },
          ]}
          onChange={(v) => set("tunnel_mode", v)}
        />
        <p class="hint">{tun ? t("modeTunHint") : t("modeProxyHint")}</p>
        {tun && (
          <>
            <div class="row-label sub-label">{t("splitModeLabel")}</div>
            <Choice
              label={t("splitModeLabel")}
              value={s.tun_only_selected ? "only" : "except"}
              options={[
                { value: "except", label: t("splitAllExcept") },
                { value: "only", label: t("splitOnly") },
              ]}
              onChange={(v) => set("tun_only_selected", v === "only")}
            />
            <p class="hint">{s.tun_only_selected ? t("splitOnlyHint") : t("splitExceptHint")}</p>
            <AppPicker t={t} apps={shell.apps} selected={s.tun_apps} onChange={(v) => set("tun_apps", v)} />
          </>
        )}
      </Panel>

      <Panel heading={t("catConnection")}>
        <SwitchRow
          label={t("killSwitchLabel")}
          hint={t("killSwitchHint")}
          on={s.kill_switch}
          onChange={(v) => set("kill_switch", v)}
        />
        <SwitchRow
          label={t("autoReconnectLabel")}
          hint={t("autoReconnectHint")}
          on={s.auto_reconnect}
          onChange={(v) => set("auto_reconnect", v)}
        />
        <SwitchRow
          label={t("connectOnLaunch")}
          on={s.connect_on_launch}
          onChange={(v) => set("connect_on_launch", v)}
        />
        <SwitchRow
          label={t("autostartLabel")}
          hint={t("autostartHint")}
          on={shell.autostart}
          onChange={(on) => void shell.set_autostart(on)}
        />
      </Panel>

      <Panel heading={t("routingTitle")}>
        <SwitchRow label={t("allowLan")} on={s.allow_lan} onChange={(v) => set("allow_lan", v)} />
        <div class="row-label sub-label">{t("ipPrefLabel")}</div>
        <Choice
          label={t("ipPrefLabel")}
          value={s.ip_pref}
          options={[
            { value: "auto", label: "Auto" },
            { value: "ipv4", label: "IPv4" },
            { value: "ipv6", label: "IPv6" },
          ]}
          onChange={(v) => set("ip_pref", v)}
        />
        <div class="row-label sub-label">{t("routeDomainStrategy")}</div>
        <Choice
          label={t("routeDomainStrategy")}
          value={s.route_domain_strategy}
          options={[
            { value: "AsIs", label: "AsIs" },
            { value: "IPIfNonMatch", label: "IPIfNonMatch" },
            { value: "IPOnDemand", label: "IPOnDemand" },
          ]}
          onChange={(v) => set("route_domain_strategy", v)}
        />
      </Panel>

      <Panel heading={t("catAntiDpi")}>
        <SwitchRow
          label={t("fragmentLabel")}
          hint={t("fragmentHint")}
          on={s.fragment}
          onChange={(v) => set("fragment", v)}
        />
        <SwitchRow label={t("muxLabel")} on={s.mux} onChange={(v) => set("mux", v)} />
        <div class="row-label sub-label">{t("pingTypeLabel")}</div>
        <Choice
          label={t("pingTypeLabel")}
          value={s.ping_type}
          options={[
            { value: "tcp", label: "TCP" },
            { value: "get", label: "GET" },
            { value: "head", label: "HEAD" },
          ]}
          onChange={(v) => set("ping_type", v)}
        />
        <p class="hint">{t("pingTypeHint")}</p>
      </Panel>

      <Panel heading={t("subscription")}>
        <SwitchRow
          label={t("autoUpdateLabel")}
          on={s.auto_update}
          onChange={(v) => set("auto_update", v)}
          below={
            typeof interval === "number" && (
              <div class="row-hint" data-testid="auto-update-every">
                {t("autoUpdateEvery")}: {interval} {t("autoUpdateHours")}
              </div>
            )
          }
        />
        <SwitchRow
          label={t("hwidSend")}
          on={prefs.sendHwid}
          onChange={(on) => prefs.setSendHwid(on)}
          below={
            shell.hwid && (
              <div class="row-hint mono" data-testid="hwid">
                {shell.hwid.slice(0, 18)}
              </div>
            )
          }
        />
      </Panel>

      <Panel heading={t("catAbout")}>
        {!providerThemed && (
          <div class="row row-stack" data-testid="theme-choice">
            <div class="row-label">{t("theme")}</div>
            <Choice
              label={t("theme")}
              value={prefs.theme === "light" ? "light" : "dark"}
              options={[
                { value: "dark", label: t("dark") },
                { value: "light", label: t("light") },
              ]}
              onChange={(v) => prefs.setTheme(v)}
            />
          </div>
        )}
        <button
          class="row row-button"
          data-testid="language-row"
          onClick={() => prefs.setLanguage(lang === "en" ? "ru" : "en")}
        >
          <span class="row-label">{t("language")}</span>
          <span class="row-value">
            {lang === "en" ? t("english") : t("russian")} <span class="chevron">›</span>
          </span>
        </button>
        <div class="row">
          <span class="row-label">{SHELL_TEXTS.version[lang]}</span>
          <span class="row-value" data-testid="version">
            {shell.version}
          </span>
        </div>
      </Panel>

      <Panel>
        <button class="btn btn-danger-soft btn-block" onClick={() => app.reset_settings()}>
          {t("resetBtn")}
        </button>
      </Panel>

      <p class="footer" data-testid="footer">
        QUORVATIDE {shell.version} · sing-box + xray-core
      </p>
    </section>
  );
}
