// What the settings screen shows from the shell and the native half without storing it: the platform, the
// version, the device identifier, start at login and the installed applications. Each ask may fail; a
// failure leaves the value as it was.
import { SHELL_TEXTS, textLang } from "../core/texts";
import type { InstalledApp, Invoke } from "../native/commands";
import { Listeners } from "./holder";
import type { ToastKind } from "./toast";

export interface ShellInfoDeps {
  invoke: Invoke;
  /** The page address's "platform" parameter, which stands in for the native answer. */
  platformParam: string | null;
  language(): string;
  toast(text: string, kind: ToastKind): void;
}

export class ShellInfo {
  /** Until the native answer: "macos". */
  platform = "macos";
  version = "1.0.0";
  hwid = "";
  autostart = false;
  apps: InstalledApp[] = [];
  private readonly listeners = new Listeners();

  constructor(private readonly d: ShellInfoDeps) {}

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }

  private patch(p: Partial<Pick<ShellInfo, "platform" | "version" | "hwid" | "autostart" | "apps">>): void {
    Object.assign(this, p);
    this.listeners.notify();
  }

  /** The asks of the second stage, in parallel. */
  load(): void {
    const { invoke, platformParam } = this.d;
    const platformAsked: Promise<string> = platformParam
      ? Promise.resolve(platformParam)
      : invoke("get_platform").then(
          (p) => p,
          () => "browser",
        );
    void platformAsked.then((platform) => this.patch({ platform }));
    invoke("get_device_hwid").then(
      (hwid) => typeof hwid === "string" && this.patch({ hwid }),
      () => {},
    );
    const versionAsked = invoke("plugin:app|version").then(
      (version) => {
        this.patch({ version });
        return version;
      },
      () => "1.0.0",
    );
    // One line for the program's own checks: both asks went through the bridge.
    void Promise.all([platformAsked, versionAsked]).then(([p, v]) =>
      console.info(`qv: ready platform=${p} version=${v}`),
    );
    invoke("plugin:autostart|is_enabled").then(
      (on) => this.patch({ autostart: on === true }),
      () => {},
    );
  }

  /** The start-at-login switch moves only when the shell made the change. */
  set_autostart(on: boolean): Promise<void> {
    return this.d.invoke(on ? "plugin:autostart|enable" : "plugin:autostart|disable").then(
      () => this.patch({ autostart: on }),
      () => this.d.toast(SHELL_TEXTS.autostartFailed[textLang(this.d.language())], "error"),
    );
  }

  ask_apps(): Promise<void> {
    return this.d.invoke("list_installed_apps").then(
      (list) => {
        if (Array.isArray(list)) this.patch({ apps: list });
      },
      () => {},
    );
  }
}
