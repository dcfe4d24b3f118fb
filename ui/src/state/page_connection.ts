// The page's one connection controller, wired to the native bridge, local storage, the toast strip, the
// routing profiles and the browser.
import { tr, type Lang } from "../core/texts";
import { invoke, listen } from "../native/bridge";
import { browser_env, ConnectionController, type StartupHooks, type SubscriptionAccess } from "./connection";
import { routing_profiles } from "./routing";
import type { ServerChoice } from "./server_choice";
import { defaultStorage } from "./settings";
import { import_subscription } from "./subscriptions";
import { show_toast, toaster } from "./toast";

export function create_page_connection(opts: {
  choice: ServerChoice;
  subscriptions: SubscriptionAccess;
  language: () => Lang;
}): ConnectionController {
  const c = new ConnectionController({
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    listen: (event, handler) =>
      listen(event, () => handler()).catch((e) => console.warn(`qv: cannot listen to ${event}`, e)),
    storage: defaultStorage(),
    choice: opts.choice,
    subscriptions: opts.subscriptions,
    routing: routing_profiles,
    language: opts.language,
    text: (k) => tr(opts.language(), k),
    show_toast,
    clear_toast: () => toaster.close(),
    env: browser_env(),
  });
  // The tray follows the selection and the current server as well as the status.
  opts.choice.subscribe(() => c.push_tray_texts());
  return c;
}

/**
 * What the controller's start-up actions and older stored nodes use from the page's other parts; the page
 * puts its refresh and the server list its latency run here.
 */
export const connection_hooks: StartupHooks & Pick<SubscriptionAccess, "import_subscription"> = {
  refresh: async () => {},
  latency_run: () => {},
  // A node stored by an older version is re-read with the default User-Agent.
  import_subscription: (url, sendHwid) => import_subscription(invoke, url, sendHwid),
};
