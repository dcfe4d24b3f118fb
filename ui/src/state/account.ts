// The account client: the panel's requests through the native `cabinet_request`, and the account state of
// the active subscription's panel, held in page memory only.
//
// Requests are not cancelled when the active subscription changes, so every answer is checked against the
// generation it was asked under: a switch of subscription or panel, and every new login, raises it, and an
// older generation's answer changes nothing and shows nothing. One panel's token, tariff ids or payment
// paths never reach another panel.
import {
  cabinet_origin,
  offered_methods,
  read_panel_config,
  read_payment_address,
  read_payments,
  read_tariffs,
  type CabinetAddress,
  type JsonRecord,
  type PaymentMethod,
} from "../core/account";
import { is_https_address } from "../core/urls";
import type { TextKey } from "../core/texts";

import type { Invoke } from "../native/commands";

export interface CallResult {
  status: number;
  data: unknown;
  ok: boolean;
}

function isRecord(v: unknown): v is JsonRecord {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function parseBody(body: unknown): unknown {
  if (typeof body !== "string" || body === "") return null;
  try {
    return JSON.parse(body);
  } catch {
    return null;
  }
}

/** One panel request. A failed command fails the call with the command's text. */
export async function cabinet_call(
  invoke: Invoke,
  root: string,
  path: string,
  method = "GET",
  token: string | null = null,
  body: JsonRecord | null = null,
): Promise<CallResult> {
  let answer: { status?: unknown; body?: unknown };
  try {
    answer = await invoke("cabinet_request", {
      url: root + path,
      method,
      token: token ?? null,
      body: body === null ? null : JSON.stringify(body),
    });
  } catch (e) {
    throw typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  }
  const status = typeof answer?.status === "number" ? answer.status : 0;
  return { status, data: parseBody(answer?.body), ok: status >= 200 && status <= 299 };
}

// ---- the panel's operations ----

export async function fetch_panel_config(invoke: Invoke, a: CabinetAddress): Promise<JsonRecord | null> {
  const r = await cabinet_call(invoke, a.pub, "/config");
  return r.ok && r.data !== null ? read_panel_config(r.data) : null;
}

export async function login_by_subscription(
  invoke: Invoke,
  a: CabinetAddress,
  subscriptionUrl: string,
): Promise<unknown> {
  const r = await cabinet_call(invoke, a.api, "/auth/by-subscription", "POST", null, { subscriptionUrl });
  return r.ok ? r.data : null;
}

export async function fetch_account(invoke: Invoke, a: CabinetAddress, token: string): Promise<unknown> {
  const r = await cabinet_call(invoke, a.api, "/auth/me", "GET", token);
  return r.ok ? r.data : null;
}

export async function fetch_tariffs(invoke: Invoke, a: CabinetAddress, token: string): Promise<JsonRecord[]> {
  const r = await cabinet_call(invoke, a.pub, "/tariffs", "GET", token);
  return r.ok && r.data !== null ? read_tariffs(r.data) : [];
}

export function buy_tariff(
  invoke: Invoke,
  a: CabinetAddress,
  token: string,
  tariffId: unknown,
  optionId?: unknown,
): Promise<CallResult> {
  const body: JsonRecord = { tariffId };
  if (optionId !== undefined && optionId !== null) body.tariffPriceOptionId = optionId;
  return cabinet_call(invoke, a.api, "/payments/balance", "POST", token, body);
}

export async function fetch_payments(invoke: Invoke, a: CabinetAddress, token: string): Promise<JsonRecord[]> {
  const r = await cabinet_call(invoke, a.api, "/payments", "GET", token);
  return r.ok && r.data !== null ? read_payments(r.data) : [];
}

export function set_auto_renew(
  invoke: Invoke,
  a: CabinetAddress,
  token: string,
  enabled: boolean,
): Promise<CallResult> {
  return cabinet_call(invoke, a.api, "/auto-renew", "PATCH", token, { enabled });
}

export async function create_topup_payment(
  invoke: Invoke,
  a: CabinetAddress,
  token: string,
  method: PaymentMethod,
  amount: number,
  currency: string,
): Promise<string | null> {
  const r = await cabinet_call(invoke, a.api, method.path, "POST", token, { amount: Math.round(amount), currency });
  return r.ok && r.data !== null ? read_payment_address(r.data) : null;
}

/** The methods the held configuration offers, else those of one configuration request (not kept). */
export async function enabled_payment_methods(
  invoke: Invoke,
  a: CabinetAddress,
  config: JsonRecord | null,
): Promise<PaymentMethod[]> {
  let c = config;
  if (!c) {
    try {
      c = await fetch_panel_config(invoke, a);
    } catch {
      c = null;
    }
  }
  return offered_methods(c ?? {});
}

// ---- the account state ----

export interface AccountState {
  address: CabinetAddress | null;
  token: string | null;
  client: JsonRecord | null;
  config: JsonRecord | null;
  tariffs: JsonRecord[];
  payments: JsonRecord[];
  methods: PaymentMethod[];
  loading: boolean;
  /** The `id` of the tariff whose purchase runs, or null. */
  busyTariff: unknown;
  topupOpen: boolean;
  /** Raised at every opening of the top-up dialog, so that its content starts afresh. */
  topupSeq: number;
}

export interface ActiveSubscription {
  id: string;
  url: string;
  cabinetUrl?: string | null;
}

export interface AccountDeps {
  invoke: Invoke;
  toast(text: string, kind: "info" | "error", duration?: number): void;
  text(key: TextKey): string;
  /** The refresh of a subscription after a purchase; it reports its own failures. */
  refreshSubscription(id: string): void;
  /** Opens an https payment page in the system browser. */
  /** Resolves true once the system browser took the address. */
  openLink(url: string): Promise<boolean>;
}

export const PAY_ERROR_MS = 4500;
const INSUFFICIENT = ["balance", "средств", "insufficient"];

function emptyState(address: CabinetAddress | null): AccountState {
  return {
    address,
    token: null,
    client: null,
    config: null,
    tariffs: [],
    payments: [],
    methods: [],
    loading: false,
    busyTariff: null,
    topupOpen: false,
    topupSeq: 0,
  };
}

export class AccountClient {
  state: AccountState = emptyState(null);
  private generation = 0;
  private cabinetUrl: string | null | undefined = undefined;
  private panelKey: string | null = null;
  private subscription: ActiveSubscription | null = null;
  private shown = false;
  private subscribers = new Set<(s: AccountState) => void>();

  constructor(private readonly d: AccountDeps) {}

  subscribe(fn: (s: AccountState) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(patch: Partial<AccountState>): void {
    const token = this.state.token;
    this.state = { ...this.state, ...patch };
    for (const fn of this.subscribers) fn(this.state);
    // A login that ends while the account screen is shown brings its payment list.
    if (this.shown && this.state.token !== token) void this.load_payments();
  }

  /** The account screen appears (its payment list loads) or goes. */
  screen_shown(on: boolean): void {
    if (on === this.shown) return;
    this.shown = on;
    if (on) void this.load_payments();
  }

  private current(gen: number): boolean {
    return gen === this.generation;
  }

  /**
   * Follows the active subscription: at start and on a change of subscription or panel origin the state is
   * reset and, with a panel and an address, a login runs.
   */
  sync(sub: ActiveSubscription | null): void {
    const cabinetUrl = sub?.cabinetUrl ?? null;
    let address = this.state.address;
    if (cabinetUrl !== this.cabinetUrl) {
      this.cabinetUrl = cabinetUrl;
      address = cabinet_origin(cabinetUrl);
    }
    this.subscription = sub;
    const key = sub ? `${sub.id}\n${address?.origin ?? ""}` : "";
    if (key === this.panelKey) {
      if (address !== this.state.address) this.set({ address });
      return;
    }
    this.panelKey = key;
    this.generation++;
    this.state = emptyState(address);
    this.set({});
    if (address && sub?.url) void this.account_login();
  }

  /** Logs in to the panel with the active subscription's address. */
  async account_login(): Promise<void> {
    const a = this.state.address;
    const url = this.subscription?.url;
    if (!a || !url) return;
    const gen = ++this.generation;
    this.set({ loading: true });
    const cleared = { token: null, client: null, tariffs: [] };
    let data: unknown;
    try {
      data = await login_by_subscription(this.d.invoke, a, url);
    } catch {
      data = null;
    }
    if (!this.current(gen)) return;
    const token = isRecord(data) ? data.token : undefined;
    const client = isRecord(data) ? data.client : undefined;
    // Only an absent token (or one that is no text) counts as none; an empty one is the panel's to give.
    if (typeof token !== "string" || !isRecord(client)) {
      this.set({ ...cleared, loading: false });
      return;
    }
    this.set({ token, client });
    try {
      const [tariffs, config] = await Promise.all([
        fetch_tariffs(this.d.invoke, a, token),
        fetch_panel_config(this.d.invoke, a),
      ]);
      if (!this.current(gen)) return;
      this.set({ tariffs, config });
    } catch {
      // neither is kept when either request fails
    }
    if (this.current(gen)) this.set({ loading: false });
  }

  /** The held panel and token with the generation they belong to, or null. */
  private session(): { a: CabinetAddress; token: string; gen: number } | null {
    const { address, token } = this.state;
    return address && token !== null ? { a: address, token, gen: this.generation } : null;
  }

  async refresh_account(): Promise<void> {
    const s = this.session();
    if (!s) return;
    let data: unknown;
    try {
      data = await fetch_account(this.d.invoke, s.a, s.token);
    } catch {
      return;
    }
    if (this.current(s.gen) && isRecord(data)) this.set({ client: data });
  }

  /** The payment list of the screen: replaced by an answer, kept when the request fails. */
  async load_payments(): Promise<void> {
    const s = this.session();
    if (!s) return;
    try {
      const payments = await fetch_payments(this.d.invoke, s.a, s.token);
      if (this.current(s.gen)) this.set({ payments });
    } catch {
      // the list stays as it was
    }
  }

  async open_topup_dialog(): Promise<void> {
    this.set({ topupOpen: true, topupSeq: this.state.topupSeq + 1 });
    const a = this.state.address;
    if (!a || this.state.methods.length > 0) return;
    const gen = this.generation;
    const methods = await enabled_payment_methods(this.d.invoke, a, this.state.config);
    if (this.current(gen) && this.state.methods.length === 0) this.set({ methods });
  }

  close_topup_dialog(): void {
    this.set({ topupOpen: false });
  }

  async purchase_tariff(tariff: JsonRecord, optionId: unknown): Promise<void> {
    const s = this.session();
    if (!s) return;
    const id = tariff.id;
    const sub = this.subscription;
    const t = this.d.text;
    this.set({ busyTariff: id });
    try {
      let r: CallResult;
      try {
        r = await buy_tariff(this.d.invoke, s.a, s.token, id, optionId);
      } catch {
        if (this.current(s.gen)) this.d.toast(t("cabPayErr"), "error");
        return;
      }
      if (!this.current(s.gen)) return;
      const message = isRecord(r.data) && typeof r.data.message === "string" ? r.data.message : null;
      const lower = message?.toLowerCase() ?? "";
      if (r.ok) {
        this.d.toast(t("cabBought"), "info");
        await this.refresh_account();
        if (this.current(s.gen) && sub) this.d.refreshSubscription(sub.id);
      } else if (r.status === 402 || INSUFFICIENT.some((w) => lower.includes(w))) {
        this.d.toast(t("cabInsufficient"), "error");
        void this.open_topup_dialog();
      } else {
        this.d.toast(message || t("cabPayErr"), "error", PAY_ERROR_MS);
      }
    } finally {
      if (this.current(s.gen) && this.state.busyTariff === id) this.set({ busyTariff: null });
    }
  }

  async toggle_auto_renew(enabled: boolean): Promise<void> {
    const s = this.session();
    const kept = this.state.client;
    if (!s || !kept) return;
    this.set({ client: { ...kept, autoRenewEnabled: enabled } });
    let ok: boolean;
    try {
      ok = (await set_auto_renew(this.d.invoke, s.a, s.token, enabled)).ok;
    } catch {
      ok = false;
    }
    if (ok || !this.current(s.gen)) return;
    this.set({ client: kept });
    this.d.toast(this.d.text("cabPayErr"), "error");
  }

  async start_topup(method: PaymentMethod, amount: number): Promise<void> {
    const s = this.session();
    if (!s) return;
    const preferred = this.state.client?.preferredCurrency;
    const currency = typeof preferred === "string" && preferred !== "" ? preferred : "rub";
    let address: string | null;
    try {
      address = await create_topup_payment(this.d.invoke, s.a, s.token, method, amount, currency);
    } catch {
      address = null;
    }
    if (!this.current(s.gen)) return;
    if (!is_https_address(address)) {
      this.d.toast(this.d.text("cabPayErr"), "error", PAY_ERROR_MS);
      return;
    }
    const opened = await this.d.openLink(address);
    if (!this.current(s.gen)) return;
    if (opened !== true) {
      this.d.toast(this.d.text("cabPayErr"), "error", PAY_ERROR_MS);
      return;
    }
    this.set({ topupOpen: false });
    this.d.toast(this.d.text("cabTopupOpened"), "info");
  }
}
