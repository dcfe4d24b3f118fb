// The app state's environment on the shared fake native side: in-memory local storage, a page that is
// visible, focused and online, a toaster of its own, and the fake's clipboard and opener.
import type { AppEnv } from "../../src/state/app_state";
import type { PageEnv } from "../../src/state/connection";
import { Toaster } from "../../src/state/toast";
import { openOutsideLink } from "../../src/native/opener";
import type { FakeBridge } from "../fake-bridge";
import { memoryStorage } from "./storage";

export function fakeAppEnv(fake: FakeBridge, local: Record<string, string> = {}) {
  const storage = memoryStorage(local);
  const visibility = new Set<() => void>();
  const page: PageEnv & { hidden: boolean; setHidden(hidden: boolean): void } = {
    hidden: false,
    visible: () => !page.hidden,
    focused: () => true,
    online: () => true,
    wait_online: () => Promise.resolve(),
    on_visibility: (fn) => {
      visibility.add(fn);
      return () => visibility.delete(fn);
    },
    mark_status: () => {},
    setHidden(hidden) {
      page.hidden = hidden;
      for (const fn of [...visibility]) fn();
    },
  };
  const env: AppEnv = {
    invoke: fake.call,
    invokeText: fake.callText,
    listen: async (event, handler) => {
      const cb = fake.registerCallback((e) => handler((e as { payload: unknown }).payload));
      const eventId = await fake.call("plugin:event|listen", { event, handler: cb });
      return () => fake.call("plugin:event|unlisten", { event, eventId });
    },
    channel: (onMessage) => {
      const id = fake.registerCallback((m) => onMessage(m as never));
      return { arg: `__QV_CHANNEL__:${id}`, release: () => fake.unregisterCallback(id) };
    },
    storage,
    page,
    platformParam: null,
    clipboard: {
      shellRead: () => fake.call("plugin:clipboard-manager|read_text"),
      shellWrite: (text) => fake.call("plugin:clipboard-manager|write_text", { text }),
    },
    openLink: (url) => openOutsideLink(url, fake.call),
    toaster: new Toaster(),
  };
  return { env, storage, page };
}
