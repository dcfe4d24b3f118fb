import type { KeyValue } from "../../src/state/settings";

/** Local storage in memory; `failWrites` makes writes of the named keys throw as a full storage does. */
export function memoryStorage(
  init: Record<string, string> = {},
): KeyValue & { map: Map<string, string>; failWrites: Set<string> } {
  const map = new Map(Object.entries(init));
  const failWrites = new Set<string>();
  return {
    map,
    failWrites,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => {
      if (failWrites.has(k)) throw new DOMException("quota", "QuotaExceededError");
      map.set(k, String(v));
    },
    removeItem: (k) => void map.delete(k),
  };
}
