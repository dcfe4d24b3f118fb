// The app state's environment in the web view: the native bridge, local storage, the document and window,
// the clipboard (its bindings load on first use) and the shell's opener.
import { Channel, invoke, invoke_args_parts, invoke_args_text, invoke_text, listen } from "../native/bridge";
import { openOutsideLink } from "../native/opener";
import type { AppEnv } from "./app_state";
import type { PageEnv } from "./connection";
import { css_family, without_absent_families } from "../core/fonts";
import { page_clipboard } from "./sub_screens";
import { FRAME_WAIT_MS, page_frames, type FrameClock } from "./import_client";
import { args_text_off_page, send_args_parts } from "./store_text";
import { toaster } from "./toast";

/** The page's own environment: the document, the window and the browser's network state. */
export function browser_page_env(): PageEnv {
  return {
    visible: () => globalThis.document?.visibilityState !== "hidden",
    focused: () => globalThis.document?.hasFocus?.() ?? true,
    online: () => globalThis.navigator?.onLine !== false,
    wait_online: (ms) =>
      new Promise<void>((resolve) => {
        const done = () => {
          clearTimeout(timer);
          globalThis.removeEventListener?.("online", done);
          resolve();
        };
        const timer = setTimeout(done, ms);
        globalThis.addEventListener?.("online", done);
      }),
    on_visibility: (fn) => {
      globalThis.document?.addEventListener("visibilitychange", fn);
      return () => globalThis.document?.removeEventListener("visibilitychange", fn);
    },
    mark_status: (s) => globalThis.document?.body?.setAttribute("data-status", s),
  };
}

const clipboardApi = () => import("../native/clipboard");

// A task of its own once the page has drawn its next frame (in the page's frame clock, whose tasks a hidden
// window does not slow). A change's saving (a long list's is tens of milliseconds) so follows the change's
// first draw; a task queued at once would run before it. A hidden page draws no frames: there, or when none
// comes within FRAME_WAIT_MS, the task is queued at once.
function after_frame_task(frames: FrameClock = page_frames()): (fn: () => void) => void {
  return (fn) => {
    if (frames.hidden()) return frames.task(fn);
    let sent = false;
    const send = () => {
      if (sent) return;
      sent = true;
      clearTimeout(timer);
      frames.task(fn);
    };
    const timer = setTimeout(send, FRAME_WAIT_MS);
    if (!frames.frame(send)) send();
  };
}

export function browser_app_env(): AppEnv {
  return {
    invoke,
    invokeText: invoke_text,
    storeArgs: {
      argsText: (key, value) => args_text_off_page(key, value),
      storeSet: (parts) =>
        send_args_parts(parts, {
          whole: (argsText) => invoke_args_text("store_set", argsText),
          parts: () => invoke_args_parts("store_set"),
        }),
    },
    listen: (event, handler) => listen(event, (e) => handler(e.payload)),
    channel: (onMessage) => {
      const c = new Channel<Parameters<typeof onMessage>[0]>();
      c.onmessage = onMessage;
      return { arg: c, release: () => c.release() };
    },
    storage: globalThis.localStorage,
    page: browser_page_env(),
    platformParam: new URLSearchParams(globalThis.location?.search ?? "").get("platform"),
    clipboard: page_clipboard({
      read: () => clipboardApi().then((c) => c.readText()),
      write: (text) => clipboardApi().then((c) => c.writeText(text)),
    }),
    openLink: (url) => openOutsideLink(url),
    toaster,
    task: after_frame_task(),
  };
}

/**
 * Leaves the families this machine lacks out of the page's font list, before the first draw (see
 * core/fonts.ts). A family counts as present when a sample set in it measures otherwise than in either of two
 * fall-backs alone, and as drawn in a generic family's font when the sample measures alike in both.
 */
export function leave_out_absent_fonts(root: HTMLElement = document.documentElement): void {
  try {
    const ctx = document.createElement("canvas").getContext("2d");
    if (!ctx) return;
    const sample = "mmmmmmmmmmlli WW@#0123 Жж";
    const width = (font: string) => {
      // (a font the canvas refuses leaves this one, which measures as no 40px font does)
      ctx.font = "1px serif";
      ctx.font = font;
      return ctx.measureText(sample).width;
    };
    const fallbacks = ["monospace", "serif"].map((g) => [g, width(`40px ${g}`)] as const);
    const has = (family: string) => fallbacks.some(([g, w]) => width(`40px ${css_family(family)}, ${g}`) !== w);
    const same = (family: string, generic: string) => width(`40px ${css_family(family)}`) === width(`40px ${generic}`);
    const list = without_absent_families(getComputedStyle(root).fontFamily, has, same);
    if (list !== null) root.style.fontFamily = list;
  } catch {
    // No canvas here: the list stays as written.
  }
}
