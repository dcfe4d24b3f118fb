// The account screen of the active subscription's panel: balance, auto-renewal, tariffs, payment history,
// and the top-up dialog. Every panel text is shown as text.
import { useEffect, useState } from "preact/hooks";
import {
  format_money,
  payment_date,
  payment_title,
  tariff_view,
  topup_amount,
  type JsonRecord,
} from "../../core/account";
import { shown_name } from "../../core/server_list";
import type { TextKey } from "../../core/texts";
import type { AccountClient, AccountState } from "../../state/account";
import { useApp, useHolder } from "../app_context";
import { IconPlus, IconRefresh, IconRepeat, IconUser } from "../icons";
import { Dialog, Switch } from "../shared";
import "./account.css";

type T = (k: TextKey) => string;
const HISTORY_ROWS = 15;
const PRESETS = [100, 300, 500, 1000];

function set(v: unknown): boolean {
  return v !== undefined && v !== null && v !== 0 && v !== "";
}

// A panel value as drawn: a text or a number, cut as long names are.
function text(v: unknown): string {
  return typeof v === "string" || typeof v === "number" ? shown_name(v) : "";
}

function Spinning({ on, size = 16 }: { on: boolean; size?: number }) {
  return (
    <span class={on ? "turning" : undefined} data-turning={on ? "" : undefined}>
      <IconRefresh size={size} />
    </span>
  );
}

function TariffCard(props: {
  t: T;
  tariff: JsonRecord;
  preferred: unknown;
  busy: boolean;
  onBuy: (optionId: unknown) => void;
}) {
  const { t, tariff, busy } = props;
  const view = tariff_view(tariff);
  const money = (v: unknown) => format_money(v, tariff.currency, props.preferred);
  const parts: string[] = [];
  if (set(view.duration)) parts.push(`${text(view.duration)} ${t("cabDays")}`);
  if (set(tariff.deviceLimit)) parts.push(`· ${text(tariff.deviceLimit)} ${t("cabDevices")}`);
  return (
    <div class="tariff-card" data-testid="tariff-card">
      <div class="tariff-name">{text(tariff.name)}</div>
      {parts.length > 0 && <div class="tariff-meta">{parts.join(" ")}</div>}
      {set(tariff.description) && <div class="tariff-desc">{text(tariff.description)}</div>}
      <button class="btn btn-primary btn-block tariff-buy" disabled={busy} onClick={() => props.onBuy(view.optionId)}>
        {busy && <span class="spinner" aria-hidden="true" />}
        {money(view.price)}
      </button>
      {view.options.length > 1 && (
        <div class="tariff-options">
          {view.options.slice(1).map((o) => (
            <button class="btn btn-small tariff-option" disabled={busy} onClick={() => props.onBuy(o.id)}>
              {`${text(o.durationDays)} ${t("cabDays")} · ${money(o.price)}`}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function TopupContent(props: { t: T; s: AccountState; client: AccountClient }) {
  const { t, s } = props;
  const [field, setField] = useState("300");
  const currency = s.client?.preferredCurrency;
  if (s.methods.length === 0) return <p class="hint">{t("cabNoProviders")}</p>;
  const amount = topup_amount(field);
  return (
    <div class="topup">
      <label class="sub-label" for="topup-amount">
        {t("cabAmount")}
      </label>
      <input
        id="topup-amount"
        class="input"
        inputMode="numeric"
        value={field}
        data-testid="topup-amount"
        onInput={(e) => {
          const el = e.currentTarget;
          const digits = el.value.replace(/\D/g, "");
          el.value = digits;
          setField(digits);
        }}
      />
      <div class="topup-presets">
        {PRESETS.map((p) => (
          <button
            class={`btn btn-small preset${field !== "" && Number(field) === p ? " selected" : ""}`}
            aria-pressed={field !== "" && Number(field) === p}
            onClick={() => setField(String(p))}
          >
            {format_money(p, currency)}
          </button>
        ))}
      </div>
      <div class="sub-label">{t("cabChooseProvider")}</div>
      <div class="topup-methods">
        {s.methods.map((m) => (
          <button
            class="btn btn-block method"
            data-testid="topup-method"
            onClick={() => void props.client.start_topup(m, amount)}
          >
            {m.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function TopupDialog() {
  const app = useApp();
  const client = useHolder(app.account, app.prefs);
  const t = app.prefs.t;
  const s = client.state;
  return (
    <Dialog
      open={s.topupOpen}
      onClose={() => client.close_topup_dialog()}
      icon={<IconUser />}
      title={t("cabTopupTitle")}
    >
      <TopupContent key={s.topupSeq} t={t} s={s} client={client} />
    </Dialog>
  );
}

export function AccountScreen() {
  const app = useApp();
  const client = useHolder(app.account, app.prefs);
  // The payment list loads while the screen is shown, and again after a login.
  useEffect(() => {
    client.screen_shown(true);
    return () => client.screen_shown(false);
  }, [client]);
  const t = app.prefs.t;
  const lang = app.prefs.lang;
  const s = client.state;
  const c = s.client;
  const who = c ? (set(c.telegramUsername) ? "@" + text(c.telegramUsername) : text(c.email)) : "";
  let body;
  if (c) {
    const preferred = c.preferredCurrency;
    body = (
      <>
        <div class="panel account-card balance-card">
          <div class="row-text">
            <div class="row-hint">{t("cabBalance")}</div>
            <div class="balance" data-testid="balance">
              {format_money(c.balance, preferred)}
            </div>
          </div>
          <button class="btn btn-primary" onClick={() => void client.open_topup_dialog()}>
            <IconPlus /> {t("cabTopup")}
          </button>
        </div>
        <div class="panel account-card">
          <span class="account-card-icon">
            <IconRepeat />
          </span>
          <div class="row-text">
            <div class="row-label">{t("cabAutoRenew")}</div>
            <div class="row-hint">{t("cabAutoRenewHint")}</div>
          </div>
          <Switch
            on={c.autoRenewEnabled === true}
            label={t("cabAutoRenew")}
            onChange={(on) => void client.toggle_auto_renew(on)}
          />
        </div>
        <h2 class="account-heading">{t("cabTariffs")}</h2>
        {s.tariffs.length === 0 ? (
          <p class="hint">{t("cabNoTariffs")}</p>
        ) : (
          <div class="tariff-grid">
            {s.tariffs.map((tariff) => (
              <TariffCard
                t={t}
                tariff={tariff}
                preferred={preferred}
                busy={s.busyTariff !== null && s.busyTariff === tariff.id}
                onBuy={(optionId) => void client.purchase_tariff(tariff, optionId)}
              />
            ))}
          </div>
        )}
        {s.payments.length > 0 && (
          <>
            <h2 class="account-heading">{t("cabHistory")}</h2>
            <div class="panel history">
              {s.payments.slice(0, HISTORY_ROWS).map((p) => {
                const date = payment_date(p?.createdAt, lang);
                const status = set(p?.status) ? text(p.status) : "";
                return (
                  <div class="history-row" data-testid="history-row">
                    <div class="row-text">
                      <div class="row-label">{text(payment_title(p ?? {}, t("cabTopup")))}</div>
                      <div class="row-hint">{date + (status ? ` · ${status}` : "")}</div>
                    </div>
                    <div class="history-amount">{format_money(p?.amount, p?.currency, preferred)}</div>
                  </div>
                );
              })}
            </div>
          </>
        )}
      </>
    );
  } else if (s.loading) {
    body = <p class="hint account-loading">{t("cabLoading")}</p>;
  } else {
    body = (
      <div class="panel account-empty">
        <span class="account-empty-icon">
          <IconUser />
        </span>
        <h2 class="account-empty-title">{t("cabinet")}</h2>
        <p class="hint">{t("cabNoAccount")}</p>
        <button class="btn btn-small" onClick={() => void client.account_login()}>
          <Spinning on={s.loading} /> {t("refresh")}
        </button>
      </div>
    );
  }
  return (
    <section class="screen" data-testid="screen-cabinet">
      <div class="account-header">
        <div class="row-text">
          <h1 class="screen-title account-title">{t("cabinet")}</h1>
          {who && <div class="account-who">{who}</div>}
        </div>
        {c && (
          <button
            class="icon-btn"
            title={t("refresh")}
            aria-label={t("refresh")}
            onClick={() => void client.refresh_account()}
          >
            <Spinning on={s.loading} />
          </button>
        )}
      </div>
      {body}
    </section>
  );
}
