// The three keys of the page's look and downloads that the list's saving writes with it: the language, the
// theme and `send_hwid`. Held in memory; `SubscriptionPersistence.persist` stores them.
import { tr, textLang, type Lang, type TextKey } from "../core/texts";
import { Listeners } from "./holder";
import type { EarlySettings } from "./settings";

interface Values {
  language: string;
  theme: string;
  sendHwid: boolean;
}

export class Prefs {
  private state: Values;
  private readonly listeners = new Listeners();

  constructor(early: Pick<EarlySettings, "language" | "theme" | "sendHwid">) {
    this.state = { language: early.language, theme: early.theme, sendHwid: early.sendHwid };
  }

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }

  private patch(p: Partial<Values>): void {
    const next = { ...this.state, ...p };
    if (
      next.language === this.state.language &&
      next.theme === this.state.theme &&
      next.sendHwid === this.state.sendHwid
    )
      return;
    this.state = next;
    this.listeners.notify();
  }

  /** The language as stored ("ru", "en" or any other text, read as Russian). */
  get language(): string {
    return this.state.language;
  }

  get lang(): Lang {
    return textLang(this.state.language);
  }

  get theme(): string {
    return this.state.theme;
  }

  get sendHwid(): boolean {
    return this.state.sendHwid;
  }

  /** One text of the page's table in its language. */
  readonly t = (key: TextKey): string => tr(this.state.language, key);

  setLanguage(language: string): void {
    this.patch({ language });
  }

  flipLanguage(): void {
    this.patch({ language: this.lang === "en" ? "ru" : "en" });
  }

  setTheme(theme: string): void {
    this.patch({ theme });
  }

  flipTheme(): void {
    this.patch({ theme: this.state.theme === "light" ? "dark" : "light" });
  }

  setSendHwid(sendHwid: boolean): void {
    this.patch({ sendHwid });
  }
}
