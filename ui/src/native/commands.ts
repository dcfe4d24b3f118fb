// Typed wrappers of the native commands and shell services the page uses so far.
import { invoke } from "./bridge";

export const getPlatform = () => invoke<string>("get_platform");
export const appVersion = () => invoke<string>("plugin:app|version");
export const deepLinkCurrent = () => invoke<string[] | null>("plugin:deep-link|get_current");

export const updateTray = (status: string, server: string, speed: string, toggleLabel: string) =>
  invoke<null>("update_tray", { status, server, speed, toggleLabel });
