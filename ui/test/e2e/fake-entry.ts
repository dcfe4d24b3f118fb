// The shared fake native side as the Chromium tests inject it: built into one script that runs before the
// page's own. `window.__qvFakeInit` (set by an earlier init script) seeds it; `window.__qv` drives it.
import { FakeBridge, type FakeInit } from "../fake-bridge";

declare global {
  interface Window {
    __qvFakeInit?: FakeInit;
    __qv?: FakeBridge;
  }
}

const fake = new FakeBridge(window.__qvFakeInit ?? {});
// The key-value store outlives a reload, as the native side's does.
const saved = sessionStorage.getItem("__qv_fake_store");
if (saved)
  for (const [key, value] of Object.entries(JSON.parse(saved) as Record<string, string>)) fake.store.set(key, value);
const set = fake.store.set.bind(fake.store);
fake.store.set = (key: string, value: string) => {
  const r = set(key, value);
  sessionStorage.setItem("__qv_fake_store", JSON.stringify(Object.fromEntries(fake.store)));
  return r;
};
window.__QV__ = fake;
window.__qv = fake;
