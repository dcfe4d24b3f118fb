// A small W3C WebDriver client over fetch: only the endpoints the roads use. Every failure names the
// command, so a failed road says which step of the protocol went wrong.

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(what, status, value) {
    super(`${what}: ${value?.error ?? status}${value?.message ? `: ${value.message}` : ""}`);
    this.code = value?.error;
  }
}

async function call(base, method, path, body, what, signal) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      signal,
      headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    if (e.name === "TimeoutError" || e.name === "AbortError") throw new Error(`${what}: no answer in time`);
    throw new Error(`${what}: the driver did not answer (${e.cause?.code ?? e.message})`);
  }
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`${what}: HTTP ${response.status}: ${text.slice(0, 200)}`);
  }
  if (!response.ok) throw new WebDriverError(what, response.status, json.value);
  return json.value;
}

export class Element {
  constructor(session, id, description) {
    this.session = session;
    this.id = id;
    this.description = description;
  }
  #cmd(method, sub, body, what) {
    return this.session.cmd(method, `/element/${this.id}${sub}`, body, `${what} of ${this.description}`);
  }
  text() {
    return this.#cmd("GET", "/text", undefined, "text");
  }
  click() {
    return this.#cmd("POST", "/click", {}, "click");
  }
  type(text) {
    return this.#cmd("POST", "/value", { text }, "typing into");
  }
  clear() {
    return this.#cmd("POST", "/clear", {}, "clearing");
  }
  attribute(name) {
    return this.#cmd("GET", `/attribute/${encodeURIComponent(name)}`, undefined, `attribute ${name}`);
  }
  displayed() {
    return this.#cmd("GET", "/displayed", undefined, "visibility");
  }
  toJSON() {
    return { [ELEMENT]: this.id };
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  // `signal` may end the wait for the session early (an AbortSignal).
  static async create(base, capabilities, signal) {
    const value = await call(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } }, "new session", signal);
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, path, body, what) {
    return call(this.base, method, `/session/${this.id}${path}`, body, what);
  }

  url() {
    return this.cmd("GET", "/url", undefined, "current URL");
  }
  title() {
    return this.cmd("GET", "/title", undefined, "title");
  }
  source() {
    return this.cmd("GET", "/source", undefined, "page source");
  }
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot", undefined, "screenshot"), "base64");
  }
  setTimeouts(t) {
    return this.cmd("POST", "/timeouts", t, "timeouts");
  }
  // Runs a function body in the page; its arguments arrive as `arguments`.
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args }, "script");
  }
  // The body calls `arguments[arguments.length - 1](value)` when it is done.
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args }, "async script");
  }
  async find(using, value, description = `${using} ${value}`) {
    const v = await this.cmd("POST", "/element", { using, value }, `finding ${description}`);
    return new Element(this, v[ELEMENT], description);
  }
  async findAll(using, value, description = `${using} ${value}`) {
    const list = await this.cmd("POST", "/elements", { using, value }, `finding ${description}`);
    return list.map((v) => new Element(this, v[ELEMENT], description));
  }
  delete() {
    return call(this.base, "DELETE", `/session/${this.id}`, undefined, "end session");
  }
}

// An XPath string literal for any text (XPath 1.0 has no escapes).
export function xpathLiteral(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text
    .split('"')
    .map((part) => `"${part}"`)
    .join(`, '"', `)})`;
}
