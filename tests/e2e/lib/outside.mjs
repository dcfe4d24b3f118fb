// A web server at an address outside the private ranges (which the program's core always sends direct),
// so that routing rules decide its way: added to the loopback device of the suite's own network namespace,
// never anywhere else. Each hit records its path and peer: a hit from the proxy servers' address went
// through a server, a hit from the server's own address came straight from the program's core.
//
//   const outside = await startOutside();
//   outside.url("/x")        http://198.51.100.7:<port>/x
//   outside.hits             [{ path, peer }]
//   await outside.stop()
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { echoServer, freePort } from "./provider.mjs";

const run = promisify(execFile);

// A documentation address (TEST-NET-2): no real host has it.
export const OUTSIDE_ADDRESS = "198.51.100.7";

// Only inside the suite's namespace, where loopback is the one device.
async function ownNamespace() {
  if (process.env.QV_E2E_NAMESPACE !== "1") throw new Error("outside server: run the roads through scripts/test-e2e");
  const { stdout } = await run("ip", ["-o", "link", "show"]);
  const devices = stdout.trim().split("\n").map((l) => l.split(":")[1].trim());
  if (devices.join() !== "lo") throw new Error(`outside server: not in the suite's loopback-only network (devices: ${devices})`);
}

export class OutsideServer {
  hits = [];
  async start() {
    await ownNamespace();
    const { stdout } = await run("ip", ["-o", "addr", "show", "dev", "lo"]);
    if (!stdout.includes(` ${OUTSIDE_ADDRESS}/`)) await run("ip", ["addr", "add", `${OUTSIDE_ADDRESS}/32`, "dev", "lo"]);
    this.port = await freePort(OUTSIDE_ADDRESS);
    this.server = await echoServer(this.hits, this.port, OUTSIDE_ADDRESS);
    return this;
  }
  url(p = "/") {
    return `http://${OUTSIDE_ADDRESS}:${this.port}${p}`;
  }
  async stop() {
    if (this.server) {
      this.server.closeAllConnections?.();
      await new Promise((resolve) => this.server.close(resolve));
    }
    await run("ip", ["addr", "del", `${OUTSIDE_ADDRESS}/32`, "dev", "lo"]).catch(() => {});
  }
}

export function startOutside() {
  return new OutsideServer().start();
}
