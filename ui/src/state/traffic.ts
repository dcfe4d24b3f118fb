// The traffic counters of a connected xray core: sampled once a second while the page is visible and every
// five seconds while it is hidden, turned into speeds, and handed to the screen only when what it shows
// would change.
import { API_PORT } from "../core/ports";
import { format_bytes } from "../core/subscription";
import type { Invoke } from "../native/commands";

export interface TrafficStats {
  up: number;
  down: number;
  upSpeed: number;
  downSpeed: number;
}

const ZERO: TrafficStats = { up: 0, down: 0, upSpeed: 0, downSpeed: 0 };

/** The speeds as the tray shows them. */
export function speed_text(down: number, up: number): string {
  const f = format_bytes;
  return `↓ ${f(Math.max(0, Math.round(down)))}/s   ↑ ${f(Math.max(0, Math.round(up)))}/s`;
}

export interface TrafficDeps {
  invoke: Invoke;
  visible(): boolean;
  /** Whether the running core counts traffic (xray does; sing-box is not asked). */
  counting(): boolean;
  /** `shown` changed. */
  on_shown(): void;
  /** The speeds of each sample, as text. */
  on_speed(text: string): void;
}

export class TrafficSampler {
  /** The newest counters and speeds; `shown` is what the screen was last given. */
  traffic: TrafficStats = { ...ZERO };
  shown: TrafficStats = { ...ZERO };
  private sample: { up: number; down: number; t: number } | null = null;
  // A stop or a new start raises the generation, so a late answer of the old one changes nothing.
  private gen = 0;
  private chain = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly d: TrafficDeps) {}

  start(): void {
    const gen = ++this.gen;
    this.sample = null;
    void this.take_sample(gen);
    this.arm(gen, this.d.visible() ? 1000 : 5000);
  }

  stop(): void {
    this.gen++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.sample = null;
    this.traffic = { ...ZERO };
    this.shown = { ...ZERO };
  }

  /** The page was hidden or shown while connected: shown again, the screen is brought up to date at once. */
  visibility_changed(): void {
    const gen = this.gen;
    if (!this.d.visible()) {
      this.arm(gen, 5000);
      return;
    }
    this.show();
    void this.take_sample(gen);
    this.arm(gen, 1000);
  }

  private arm(gen: number, ms: number): void {
    if (this.timer !== null) clearTimeout(this.timer);
    const chain = ++this.chain;
    this.timer = setTimeout(async () => {
      this.timer = null;
      await this.take_sample(gen);
      if (gen === this.gen && chain === this.chain) this.arm(gen, this.d.visible() ? 1000 : 5000);
    }, ms);
  }

  private show(): void {
    this.shown = { ...this.traffic };
    this.d.on_shown();
  }

  private async take_sample(gen: number): Promise<void> {
    if (!this.d.counting()) return;
    let up: number;
    let down: number;
    try {
      const v = await this.d.invoke("xray_traffic", { apiPort: API_PORT });
      if (!Array.isArray(v)) return;
      up = Number(v[0]);
      down = Number(v[1]);
      if (!Number.isFinite(up) || !Number.isFinite(down)) return;
    } catch {
      return;
    }
    if (gen !== this.gen) return;
    const now = Date.now();
    let upSpeed = 0;
    let downSpeed = 0;
    const prev = this.sample;
    if (prev) {
      const t = (now - prev.t) / 1000;
      if (t > 0) {
        upSpeed = Math.max(0, (up - prev.up) / t);
        downSpeed = Math.max(0, (down - prev.down) / t);
      }
    }
    this.sample = { up, down, t: now };
    this.traffic = { up, down, upSpeed, downSpeed };
    const s = this.shown;
    if (
      this.d.visible() &&
      (Math.round(upSpeed) !== Math.round(s.upSpeed) ||
        Math.round(downSpeed) !== Math.round(s.downSpeed) ||
        up !== s.up ||
        down !== s.down)
    ) {
      this.show();
    }
    this.d.on_speed(speed_text(downSpeed, upSpeed));
  }
}
