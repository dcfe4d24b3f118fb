// Processes as /proc shows them: a process's descendants, whether a process still runs, the signals it
// blocks.
import { readdirSync, readFileSync } from "node:fs";

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so split at the last ")".
    const close = text.lastIndexOf(")");
    const rest = text.slice(close + 2).split(" ");
    return { pid, comm: text.slice(text.indexOf("(") + 1, close), state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return null;
  }
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
  } catch {
    return "";
  }
}

// Every running descendant of `pid` (zombies count as ended), each with its name and command line.
export function descendants(pid) {
  const all = readdirSync("/proc")
    .filter((n) => /^\d+$/.test(n))
    .map((n) => stat(Number(n)))
    .filter((s) => s && s.state !== "Z");
  const out = [];
  const parents = new Set([pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const s of all) {
      if (parents.has(s.ppid) && !parents.has(s.pid)) {
        parents.add(s.pid);
        out.push({ ...s, cmdline: cmdline(s.pid) });
        grew = true;
      }
    }
  }
  return out;
}

export function alive(pid) {
  const s = stat(pid);
  return s !== null && s.state !== "Z";
}

function status(pid, field) {
  try {
    return new RegExp(`^${field}:\\s*(\\S+)$`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1];
  } catch {
    return undefined;
  }
}

// The signals `pid` blocks, as /proc shows the mask (hexadecimal).
export const blockedSignals = (pid) => status(pid, "SigBlk");
// The signals each thread of `pid` blocks, by thread id.
export function threadsBlockedSignals(pid) {
  const out = {};
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const mask = status(`${pid}/task/${tid}`, "SigBlk");
    if (mask !== undefined) out[tid] = mask;
  }
  return out;
}
// Whether a mask (as /proc shows it) holds TERM, INT and HUP.
export const holdsExitSignals = (mask) => mask !== undefined && (BigInt(`0x${mask}`) & 0x4003n) === 0x4003n;
// How many threads `pid` runs (0 once it has ended).
export const threads = (pid) => Number(status(pid, "Threads") ?? 0);
