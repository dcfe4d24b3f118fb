// A provider's account panel on loopback, scripted: HTTPS with a certificate from the suite's CA, a login
// by subscription address, an account, tariffs, payments, a configuration offering payment methods, and a
// payment address per method. Every request is kept with its method, path, headers and body.
//
//   const panel = await startPanel(dir);
//   provider.headers["cabinet-url"] = panel.url;   the subscription names its panel
//   panel.requests                                 [{ method, path, headers, body }]
//   panel.paymentUrls.yookassa = "http://…"        what a method's top-up answers
import https from "node:https";
import { mkdirSync } from "node:fs";
import { freePort, serverCertificate } from "./provider.mjs";

export const PANEL_TOKEN = "e2e-panel-token";

export class Panel {
  requests = [];
  client = { email: "subscriber@provider.test", balance: 1250, preferredCurrency: "rub", autoRenewEnabled: false };
  tariffs = [
    { id: 11, name: "Месяц", price: 199, durationDays: 30, deviceLimit: 3 },
    { id: 12, name: "Год", price: 1990, durationDays: 365, deviceLimit: 5 },
  ];
  payments = [{ id: 1, description: "Пополнение картой", amount: 500, status: "paid", createdAt: "2026-11-02T10:00:00Z" }];
  config = { yookassaEnabled: true, cryptopayEnabled: true };
  paymentUrls = { yookassa: "https://pay.provider.test/yookassa/1", cryptopay: "https://pay.provider.test/cryptopay/1" };

  constructor(dir) {
    this.dir = dir;
    mkdirSync(dir, { recursive: true });
  }

  // The answer to one request: [status, JSON body].
  answer(method, path, headers, body) {
    const authorised = headers.authorization === `Bearer ${PANEL_TOKEN}`;
    const route = `${method} ${path}`;
    if (route === "POST /api/client/auth/by-subscription") {
      return body?.subscriptionUrl ? [200, { token: PANEL_TOKEN, client: this.client }] : [400, { message: "no subscription" }];
    }
    if (route === "GET /api/public/config") return [200, { config: this.config }];
    if (!authorised) return [401, { message: "unauthorised" }];
    switch (route) {
      case "GET /api/client/auth/me":
        return [200, this.client];
      case "GET /api/public/tariffs":
        return [200, this.tariffs];
      case "GET /api/client/payments":
        return [200, { items: this.payments }];
      case "POST /api/client/yookassa/create-payment":
        return [200, { confirmationUrl: this.paymentUrls.yookassa }];
      case "POST /api/client/cryptopay/create-payment":
        return [200, { url: this.paymentUrls.cryptopay }];
      default:
        return [404, { message: "not found" }];
    }
  }

  async start() {
    const tls = await serverCertificate(this.dir);
    this.server = https.createServer(tls, (req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const text = Buffer.concat(chunks).toString();
        let body = null;
        try {
          body = text ? JSON.parse(text) : null;
        } catch {
          body = text;
        }
        const path = req.url.split("?")[0];
        this.requests.push({ method: req.method, path, headers: req.headers, body });
        const [status, data] = this.answer(req.method, path, req.headers, body);
        const out = JSON.stringify(data);
        res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(out) });
        res.end(out);
      });
    });
    this.port = await freePort();
    await new Promise((resolve, reject) => this.server.listen(this.port, "127.0.0.1", resolve).on("error", reject));
    // (a path, as panels' addresses often carry one: only the origin counts)
    this.url = `https://127.0.0.1:${this.port}/cabinet`;
    return this;
  }

  // The requests for one path.
  to(path) {
    return this.requests.filter((r) => r.path === path);
  }

  stop() {
    this.server?.closeAllConnections?.();
    return new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve()));
  }
}

export function startPanel(dir) {
  return new Panel(dir).start();
}
