// The page's side of self-updating: when to ask the shell's updater, what the banner shows, and the install
// with its progress. Nothing of it is stored; everything starts afresh with the program.
import type { FoundUpdate, Invoke } from "../native/commands";

export type UpdateStatus = "idle" | "checking" | "none" | "error" | "downloading" | "installing";

export interface UpdateState {
  found: FoundUpdate | null;
  shown: { version: string; notes: string | null } | null;
  status: UpdateStatus;
  progress: number;
  dismissed: boolean;
}

export type ProgressEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };

/** A progress channel: `arg` is sent as the command's argument; `release` ends it. */
export interface ProgressChannel {
  arg: unknown;
  release(): void;
}

export const FIRST_CHECK_MS = 3500;
export const CHECK_EVERY_MS = 21_600_000;

export interface UpdaterDeps {
  invoke: Invoke;
  /** A progress channel whose messages reach `onMessage`. */
  channel(onMessage: (m: ProgressEvent) => void): ProgressChannel;
  /** The install failed: the page shows its error toast. */
  onInstallFailed(): void;
}

export class UpdateChecker {
  state: UpdateState = { found: null, shown: null, status: "idle", progress: 0, dismissed: false };
  private listeners = new Set<(s: UpdateState) => void>();
  private timers: Array<ReturnType<typeof setTimeout>> = [];

  constructor(private readonly deps: UpdaterDeps) {}

  subscribe(fn: (s: UpdateState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn(this.state);
  }

  private busy(): boolean {
    return this.state.status === "downloading" || this.state.status === "installing";
  }

  /** `check_for_update`. A check falling during a download or an install is skipped: replacing the offer
   * then would show the update button again and let a second install run over the first. */
  async check(): Promise<void> {
    if (this.busy()) return;
    this.set({ status: "checking" });
    try {
      const u = await this.deps.invoke("plugin:updater|check");
      if (this.busy()) return;
      if (u) {
        this.set({
          found: u,
          shown: { version: u.version, notes: u.notes ? u.notes : null },
          dismissed: false,
          status: "idle",
        });
      } else {
        this.set({ found: null, shown: null, status: "none" });
      }
    } catch {
      if (!this.busy()) this.set({ status: "error" });
    }
  }

  /** `install_update`: the banner's update button. */
  async install(): Promise<void> {
    const found = this.state.found;
    if (!found || this.busy()) return;
    this.set({ status: "downloading", progress: 0 });
    let total = 0;
    let received = 0;
    const channel = this.deps.channel((m) => {
      if (m.event === "Started") {
        total = m.data?.contentLength ?? 0;
      } else if (m.event === "Progress") {
        received += m.data?.chunkLength ?? 0;
        if (total > 0) this.set({ progress: Math.min(100, Math.round((received / total) * 100)) });
      } else if (m.event === "Finished") {
        this.set({ progress: 100 });
      }
    });
    try {
      try {
        await this.deps.invoke("plugin:updater|download_and_install", { rid: found.rid, onEvent: channel.arg });
      } finally {
        channel.release();
      }
      this.set({ status: "installing" });
      await this.deps.invoke("plugin:process|restart");
    } catch {
      this.set({ status: "error" });
      this.deps.onInstallFailed();
    }
  }

  dismiss(): void {
    this.set({ dismissed: true });
  }

  /** Starts the two check timers afresh for `platform`; checks run only on Windows and macOS. */
  schedule(platform: string): void {
    this.stop();
    if (platform !== "windows" && platform !== "macos") return;
    this.timers.push(setTimeout(() => void this.check(), FIRST_CHECK_MS));
    this.timers.push(setInterval(() => void this.check(), CHECK_EVERY_MS));
  }

  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }
}

/** Whether the banner shows. */
export function bannerVisible(s: UpdateState): boolean {
  return s.shown !== null && !s.dismissed;
}
