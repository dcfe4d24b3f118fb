// The provider's account panel as the page reads it: the panel's address, the answers' shapes, money text and
// the payment methods. Pure functions; the requests themselves live in the account client.

export type JsonRecord = { [key: string]: unknown };

/** The panel's address: its origin and the two API roots under it. */
export interface CabinetAddress {
  origin: string;
  api: string;
  pub: string;
}

function isRecord(v: unknown): v is JsonRecord {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The panel of a subscription's `cabinetUrl`, or null. A missing scheme means https; path and query drop. */
export function cabinet_origin(cabinetUrl: string | null | undefined): CabinetAddress | null {
  const text = typeof cabinetUrl === "string" ? cabinetUrl.trim() : "";
  if (text === "") return null;
  const full = /^https?:\/\//i.test(text) ? text : "https://" + text;
  let origin: string;
  try {
    origin = new URL(full).origin;
  } catch {
    return null;
  }
  if (!origin || origin === "null") return null;
  return { origin, api: origin + "/api/client", pub: origin + "/api/public" };
}

// A panel flag such as `hidden` counts as set unless it is false, 0, "" or null (or absent).
function isSet(v: unknown): boolean {
  return !(v === undefined || v === false || v === 0 || v === "" || v === null);
}

function groupTariffs(list: unknown[]): unknown[] {
  const out: unknown[] = [];
  for (const el of list) {
    if (!isRecord(el)) continue;
    if (Array.isArray(el.tariffs)) out.push(...el.tariffs);
    else if ("price" in el) out.push(el);
  }
  return out;
}

/** The tariffs of a "/tariffs" answer, in order, without hidden ones and entries that are not records. */
export function read_tariffs(data: unknown): JsonRecord[] {
  let list: unknown[] = [];
  if (Array.isArray(data)) list = groupTariffs(data);
  else if (isRecord(data) && Array.isArray(data.items)) list = groupTariffs(data.items);
  else if (isRecord(data) && Array.isArray(data.tariffs)) list = data.tariffs;
  else if (isRecord(data) && Array.isArray(data.categories))
    for (const c of data.categories) if (isRecord(c) && Array.isArray(c.tariffs)) list.push(...c.tariffs);
  return list.filter((t): t is JsonRecord => isRecord(t) && !isSet(t.hidden));
}

/** The payments of a "/payments" answer. */
export function read_payments(data: unknown): JsonRecord[] {
  let list: unknown[] = [];
  if (Array.isArray(data)) list = data;
  else if (isRecord(data) && Array.isArray(data.items)) list = data.items;
  else if (isRecord(data) && Array.isArray(data.payments)) list = data.payments;
  return list as JsonRecord[];
}

const ADDRESS_KEYS = ["url", "paymentUrl", "confirmationUrl", "link", "payUrl", "redirectUrl"] as const;

/** The payment page of a top-up answer's `data`, or null. */
export function read_payment_address(data: unknown): string | null {
  if (isRecord(data)) {
    for (const key of ADDRESS_KEYS) {
      // The first key present decides, even with an empty value (which then opens nothing); a value that is
      // no text counts as absent.
      const v = data[key];
      if (typeof v === "string") return v;
    }
    return null;
  }
  return typeof data === "string" ? data : null;
}

export interface PaymentMethod {
  key: string;
  label: string;
  path: string;
}

/** Every payment method a panel may offer, with the configuration flag that offers it, in display order. */
export const payment_methods: ReadonlyArray<PaymentMethod & { flag: string }> = [
  { key: "yookassa", flag: "yookassaEnabled", label: "YooKassa · карты, СБП", path: "/yookassa/create-payment" },
  { key: "yoomoney", flag: "yoomoneyEnabled", label: "YooMoney", path: "/yoomoney/create-form-payment" },
  { key: "cryptopay", flag: "cryptopayEnabled", label: "Crypto Pay · крипта", path: "/cryptopay/create-payment" },
  { key: "heleket", flag: "heleketEnabled", label: "Heleket · крипта", path: "/heleket/create-payment" },
  { key: "platega", flag: "plategaEnabled", label: "Platega", path: "/payments/platega" },
  { key: "lava", flag: "lavaEnabled", label: "Lava", path: "/lava/create-payment" },
  { key: "lavatop", flag: "lavatopEnabled", label: "LavaTop", path: "/lavatop/create-payment" },
  { key: "paypeer", flag: "paypeerEnabled", label: "PayPeer", path: "/paypeer/create-payment" },
  { key: "rollypay", flag: "rollypayEnabled", label: "RollyPay", path: "/rollypay/create-payment" },
  { key: "overpay", flag: "overpayEnabled", label: "Overpay", path: "/overpay/create-payment" },
  { key: "freekassa", flag: "freekassaEnabled", label: "FreeKassa", path: "/freekassa/create-payment" },
];

/** The methods a configuration offers: those whose flag is exactly true. */
export function offered_methods(config: JsonRecord | null | undefined): PaymentMethod[] {
  const c = config ?? {};
  return payment_methods.filter((m) => c[m.flag] === true).map(({ key, label, path }) => ({ key, label, path }));
}

/** A "/config" answer's configuration: its `config` when present, else the answer itself. */
export function read_panel_config(data: unknown): JsonRecord | null {
  if (!isRecord(data)) return null;
  return data.config !== undefined ? (isRecord(data.config) ? data.config : null) : data;
}

/** An amount with its currency sign: "$12.50", "€7", "300 ₽". */
export function format_money(amount: unknown, currency?: unknown, preferred?: unknown): string {
  const code = (
    typeof currency === "string" && currency ? currency : typeof preferred === "string" && preferred ? preferred : "rub"
  ).toLowerCase();
  let n = typeof amount === "number" ? amount : typeof amount === "string" && amount.trim() !== "" ? Number(amount) : 0;
  if (!Number.isFinite(n)) n = 0;
  const text = Number.isInteger(n) ? String(n) : n.toFixed(2);
  if (code === "usd") return "$" + text;
  if (code === "eur") return "€" + text;
  return text + " ₽";
}

/** The top-up amount of the dialog's field: its number rounded, at least 1. */
export function topup_amount(field: string): number {
  const n = Math.round(Number(field.replace(/\D/g, "") || "0"));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

/** A tariff as its card shows it. */
export interface TariffView {
  options: JsonRecord[];
  price: unknown;
  duration: unknown;
  optionId: unknown;
}

export function tariff_view(tariff: JsonRecord): TariffView {
  const options = (Array.isArray(tariff.priceOptions) ? tariff.priceOptions : []).filter(
    (o): o is JsonRecord => isRecord(o) && o.showInMain !== false,
  );
  const first = options[0];
  return {
    options,
    price: first?.price ?? tariff.price,
    duration: first?.durationDays ?? tariff.durationDays,
    optionId: first?.id ?? null,
  };
}

/** A payment row's title and its date text (none for a missing or unreadable date). A value that is no
 * text or number counts as absent. */
export function payment_title(p: JsonRecord, fallback: string): string {
  for (const key of ["description", "tariffName", "provider"]) {
    const v = p[key];
    if ((typeof v === "string" || typeof v === "number") && v !== "") return String(v);
  }
  return fallback;
}

export function payment_date(createdAt: unknown, lang: "ru" | "en"): string {
  if (typeof createdAt !== "string" && typeof createdAt !== "number") return "";
  if (createdAt === "") return "";
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(lang === "en" ? "en-US" : "ru-RU");
}
