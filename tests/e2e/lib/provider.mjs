// A subscription provider on loopback for the roads: an HTTPS subscription server whose certificate is
// signed by the suite's test CA, proxy servers (the host's v2ray) behind the links it lists, and an HTTP
// target that records every hit. Each server sends its outgoing traffic from 127.0.0.3 and keeps an access
// log, so a road can prove that a request went through it.
//
//   const provider = await startProvider(dir);
//   provider.subscriptionUrl          the HTTPS address of the subscription
//   provider.servers.vmess.link       one share link per server (vmess, vless, ss)
//   provider.servers.vmess.outbound   the client's outbound to that server, as a provider writes it
//   provider.body = () => provider.configList()
//                                     serve complete client configurations in place of the links
//   provider.target.url("/x")         http://target.test:<port>/x, resolved by the servers only
//   provider.target.hits              [{ path, peer }] in arrival order
//   provider.requests                 the subscription requests: [{ path, headers }]
//   await provider.stop()
import { execFile, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { until } from "./wait.mjs";

const run = promisify(execFile);

export const TARGET_NAME = "target.test";
export const PROXY_SOURCE = "127.0.0.3";
const TARGET_ADDRESS = "127.0.0.2";
// The program's connectivity check after a connect asks this host through the server; the servers send it
// to the target, which answers 200.
export const CHECK_HOST = "www.gstatic.com";

// The provider's headers, as providers send them; a road may replace or add any of them.
export const DEFAULT_HEADERS = {
  "profile-title": "Loopback Provider",
  "subscription-userinfo": "upload=1048576; download=5242880; total=107374182400; expire=4102444800",
  "profile-update-interval": "12",
  "support-url": "https://support.provider.test/",
  "profile-web-page-url": "https://provider.test/",
};

export async function freePort(host = "127.0.0.1") {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.listen(0, host, resolve).on("error", reject));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function base64(text) {
  return Buffer.from(text, "utf8").toString("base64");
}

// A server certificate for 127.0.0.1 and localhost, signed by the suite's CA (QV_E2E_CA_DIR holds ca.pem and
// ca.key; the suite made them and put ca.pem into the trusted bundle of its private mount namespace).
export async function serverCertificate(dir) {
  const ca = process.env.QV_E2E_CA_DIR;
  if (!ca || !existsSync(path.join(ca, "ca.key"))) throw new Error("provider: no test CA (run the suite through scripts/test-e2e)");
  const key = path.join(dir, "server.key");
  const csr = path.join(dir, "server.csr");
  const cert = path.join(dir, "server.pem");
  const ext = path.join(dir, "server.ext");
  writeFileSync(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  await run("openssl", ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", csr, "-subj", "/CN=localhost"]);
  await run("openssl", ["x509", "-req", "-in", csr, "-CA", path.join(ca, "ca.pem"), "-CAkey", path.join(ca, "ca.key"),
    "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", ext]);
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

// The three servers: one v2ray each, reaching the target's name through their own DNS table.
// `ports.target` is the target's port.
function serverConfigs(ports) {
  const uuid = "7f1d0f52-3a8e-4d3a-9b9e-2c6b51e0a1c4";
  const ssPassword = "loopback-secret-e2e";
  const ssMethod = "aes-128-gcm";
  const inbound = {
    vmess: { protocol: "vmess", settings: { clients: [{ id: uuid, alterId: 0 }] } },
    vless: {
      protocol: "vless",
      settings: { clients: [{ id: uuid }], decryption: "none" },
      streamSettings: { network: "ws", wsSettings: { path: "/ws" } },
    },
    ss: { protocol: "shadowsocks", settings: { method: ssMethod, password: ssPassword, network: "tcp" } },
  };
  const names = { vmess: "\u{1F1E9}\u{1F1EA} Frankfurt VMess", vless: "\u{1F1F3}\u{1F1F1} Amsterdam VLESS", ss: "\u{1F1EB}\u{1F1EE} Helsinki SS" };
  const vmessLink = `vmess://${base64(JSON.stringify({
    v: "2", ps: names.vmess, add: "127.0.0.1", port: String(ports.vmess), id: uuid,
    aid: "0", net: "tcp", type: "none", host: "", path: "", tls: "",
  }))}`;
  const vlessLink = `vless://${uuid}@127.0.0.1:${ports.vless}?encryption=none&security=none&type=ws&path=%2Fws#${encodeURIComponent(names.vless)}`;
  const ssLink = `ss://${base64(`${ssMethod}:${ssPassword}`)}@127.0.0.1:${ports.ss}#${encodeURIComponent(names.ss)}`;
  const links = { vmess: vmessLink, vless: vlessLink, ss: ssLink };
  const outbounds = {
    vmess: {
      protocol: "vmess",
      settings: { vnext: [{ address: "127.0.0.1", port: ports.vmess, users: [{ id: uuid, alterId: 0, security: "auto" }] }] },
      streamSettings: { network: "tcp" },
    },
    vless: {
      protocol: "vless",
      settings: { vnext: [{ address: "127.0.0.1", port: ports.vless, users: [{ id: uuid, encryption: "none" }] }] },
      streamSettings: { network: "ws", wsSettings: { path: "/ws" } },
    },
    ss: {
      protocol: "shadowsocks",
      settings: { servers: [{ address: "127.0.0.1", port: ports.ss, method: ssMethod, password: ssPassword }] },
    },
  };
  const configs = {};
  for (const kind of Object.keys(inbound)) {
    configs[kind] = {
      log: { loglevel: "warning" },
      dns: { hosts: { [TARGET_NAME]: TARGET_ADDRESS } },
      inbounds: [{ listen: "127.0.0.1", port: ports[kind], tag: `${kind}-in`, ...inbound[kind] }],
      outbounds: [
        { protocol: "freedom", sendThrough: PROXY_SOURCE, settings: { domainStrategy: "UseIP" } },
        { tag: "check", protocol: "freedom", sendThrough: PROXY_SOURCE, settings: { redirect: `${TARGET_ADDRESS}:${ports.target}` } },
      ],
      routing: { rules: [{ type: "field", domain: [`full:${CHECK_HOST}`], outboundTag: "check" }] },
    };
  }
  return { configs, links, names, outbounds };
}

// An HTTP server that writes down each request's path and peer address in `hits` and answers with the
// peer address.
export async function echoServer(hits, port, address) {
  const server = http.createServer((req, res) => {
    const hit = { path: req.url, peer: req.socket.remoteAddress };
    hits.push(hit);
    const body = `${hit.peer}\n`;
    res.writeHead(200, { "content-type": "text/plain", "content-length": Buffer.byteLength(body) });
    res.end(body);
  });
  await new Promise((resolve, reject) => server.listen(port, address, resolve).on("error", reject));
  return server;
}

class Target {
  hits = [];
  async start(port) {
    this.port = port ?? (await freePort(TARGET_ADDRESS));
    this.server = await echoServer(this.hits, this.port, TARGET_ADDRESS);
  }
  url(p = "/") {
    return `http://${TARGET_NAME}:${this.port}${p}`;
  }
  stop() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

class ProxyServer {
  constructor(kind, dir, config, { link, name, outbound }) {
    this.kind = kind;
    this.link = link;
    this.name = name;
    this.outbound = outbound;
    this.port = config.inbounds[0].port;
    this.accessLog = path.join(dir, `${kind}-access.log`);
    this.config = { ...config, log: { ...config.log, access: this.accessLog } };
    this.configFile = path.join(dir, `${kind}.json`);
    this.outFile = path.join(dir, `${kind}.out`);
    writeFileSync(this.configFile, JSON.stringify(this.config, null, 2));
  }
  async start() {
    const out = [];
    this.child = spawn("v2ray", ["-config", this.configFile], { stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => out.push(d));
    this.child.stderr.on("data", (d) => out.push(d));
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    await until(`the ${this.kind} server listening on ${this.port}`, () => portOpen(this.port), {
      detail: () => Buffer.concat(out).toString(),
    });
  }
  // Connections the server accepted, one access-log line each ("... accepted tcp:target.test:<port> ...").
  accepted() {
    try {
      return readFileSync(this.accessLog, "utf8").split("\n").filter((l) => l.includes(" accepted "));
    } catch {
      return [];
    }
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      await this.exited;
    }
  }
}

export function portOpen(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

export class Provider {
  requests = [];
  headers = { ...DEFAULT_HEADERS };
  target = new Target();

  constructor(dir) {
    this.dir = dir;
    mkdirSync(dir, { recursive: true });
  }

  // The subscription body: the servers' links, one a line, in base64 as providers serve them.
  body() {
    return base64(Object.values(this.servers).map((s) => s.link).join("\n") + "\n");
  }

  // A subscription body of complete client configurations, one per server, as providers serve them in place
  // of links: the server as the first outbound, local inbounds of the provider's own (which the program
  // replaces) with the sniffing that xray takes, and a rule without a type, as xray reads rules.
  configList() {
    const sniffing = { enabled: true, destOverride: ["http", "tls", "quic", "fakedns"], routeOnly: true };
    return JSON.stringify(
      Object.values(this.servers).map((s) => ({
        remarks: s.name,
        log: { loglevel: "warning" },
        inbounds: [
          { tag: "socks", protocol: "socks", listen: "127.0.0.1", port: 2080, settings: { udp: true }, sniffing },
          { tag: "http", protocol: "http", listen: "127.0.0.1", port: 2081, sniffing },
        ],
        outbounds: [
          { tag: "proxy", ...s.outbound },
          { tag: "direct", protocol: "freedom" },
          { tag: "block", protocol: "blackhole" },
        ],
        routing: { domainStrategy: "AsIs", rules: [{ ip: ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"], outboundTag: "direct" }] },
      })),
      null,
      2,
    );
  }

  async start() {
    const ports = { vmess: await freePort(), vless: await freePort(), ss: await freePort(), target: await freePort(TARGET_ADDRESS) };
    const { configs, links, names, outbounds } = serverConfigs(ports);
    this.servers = {};
    for (const kind of Object.keys(configs)) {
      this.servers[kind] = new ProxyServer(kind, this.dir, configs[kind], { link: links[kind], name: names[kind], outbound: outbounds[kind] });
    }
    const [tls] = await Promise.all([
      serverCertificate(this.dir),
      this.target.start(ports.target),
      ...Object.values(this.servers).map((s) => s.start()),
    ]);
    this.https = https.createServer(tls, (req, res) => {
      this.requests.push({ path: req.url, headers: req.headers });
      if (!req.url.startsWith("/sub/")) {
        res.writeHead(404).end("not found");
        return;
      }
      const body = this.body();
      res.writeHead(200, { ...this.headers, "content-type": "text/plain; charset=utf-8", "content-length": Buffer.byteLength(body) });
      res.end(body);
    });
    this.httpsPort = await freePort();
    await new Promise((resolve, reject) => this.https.listen(this.httpsPort, "127.0.0.1", resolve).on("error", reject));
    this.subscriptionUrl = `https://127.0.0.1:${this.httpsPort}/sub/e2e`;
    return this;
  }

  async stop() {
    this.https?.closeAllConnections?.();
    await Promise.all([
      this.https && new Promise((resolve) => this.https.close(resolve)),
      this.target.stop(),
      ...Object.values(this.servers ?? {}).map((s) => s.stop()),
    ]);
  }
}

export async function startProvider(dir) {
  return new Provider(dir).start();
}

// One GET through an HTTP proxy (the program's 127.0.0.1:10809 by default); resolves with status and body.
export function getThroughProxy(url, { port = 10809, timeout = 30000 } = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    // A connection of its own: the proxy closes it after the answer, so a kept-alive one would fail the next request.
    const req = http.request({ host: "127.0.0.1", port, method: "GET", path: url, headers: { host: u.host }, timeout, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on("timeout", () => req.destroy(new Error(`no answer through 127.0.0.1:${port} within ${timeout} ms`)));
    req.on("error", reject);
    req.end();
  });
}
