// What the first screen learns from the native half at start.

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface StartInfo {
  version: string;
  platform: string;
  deepLink: string | null;
}

export async function loadStartInfo(invoke: Invoke): Promise<StartInfo> {
  const [version, platform, links] = await Promise.all([
    invoke<string>("plugin:app|version").catch(() => "?"),
    invoke<string>("get_platform").catch(() => "?"),
    invoke<string[] | null>("plugin:deep-link|get_current").catch(() => null),
  ]);
  return { version, platform, deepLink: links && links.length > 0 ? links[0] : null };
}
