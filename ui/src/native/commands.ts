// Typed wrappers of the native commands and shell services the page uses so far.
import { invoke } from "./bridge";

export const getPlatform = () => invoke<string>("get_platform");
export const getDeviceHwid = () => invoke<string>("get_device_hwid");
export const listInstalledApps = () =>
  invoke<Array<{ name: string; exec: string; bundle_id: string; path: string }>>("list_installed_apps");
export const appVersion = () => invoke<string>("plugin:app|version");
export const deepLinkCurrent = () => invoke<string[] | null>("plugin:deep-link|get_current");
export const autostartIsEnabled = () => invoke<boolean>("plugin:autostart|is_enabled");
export const autostartSet = (on: boolean) => invoke<null>(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
